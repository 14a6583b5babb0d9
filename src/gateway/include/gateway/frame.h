// The shared page frame: the head (title, theme, style sheet) and header
// row (brand line, mail shortcuts, navigation, theme button) of every
// framed page, and the small fragments the peer pages share.
//
// Each fragment takes one App lock at a time, only to count or copy, and
// none while writing HTML. A poisoned lock fails the page (PoisonedLock is
// thrown; the request gets the server's empty 500).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "atrest/atrest.h"
#include "shell/app.h"

namespace gateway {

// The page's beginning, through "</nav></header>"; the caller adds its
// content and closes the document.
std::string groups_head(shell::App& app, const std::string& page_name);
// The same head and navigation without the App's counts, for pages that
// have none at hand (refusals): through "</header>", the app div open.
std::string plain_head(const std::string& title);
// Only the document head (title, theme script, style sheet), for a page
// that must not lead anywhere (an answer shown inside a page's frame).
std::string doc_head(const std::string& title);
std::string brand_line(shell::App& app);
std::string groups_bar(shell::App& app);

// The text of the head's theme script (a page policy names it by hash).
std::string_view theme_script();

// The style sheet (colour sets and shared rules), as put into the head.
const std::string& frame_css();
// Only the colour sets: the dark and light theme variables, by preference
// and by the page's data-theme.
const std::string& theme_css();

// What the frame shows of messaging: the number of received inbox lines
// (brand line) and the groups (groups bar). The messaging module sets it
// once at start-up; until then the frame shows none.
struct GroupLink {
  std::string id, name;
};
struct MessagingView {
  std::function<std::size_t(shell::App&)> received;
  std::function<std::vector<GroupLink>(shell::App&)> groups;
};
void set_messaging_view(MessagingView view);

// Counts shown in the mail page's shortcut links, read under the store
// lock (the App for the module state that keeps them between pages). The
// mail client registers its counter once at start-up; until it does, the
// links show 0.
struct MailShortcutCounts {
  std::size_t lists = 0;
  std::size_t rules = 0;
};
using MailShortcutCounter = std::function<MailShortcutCounts(shell::App&, atrest::AtRest&)>;
void set_mail_shortcut_counter(MailShortcutCounter counter);

}  // namespace gateway
