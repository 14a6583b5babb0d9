// The mail client's pages beyond the reader: compose (with the prefill of
// a reply, a forward or an opened draft), drafts, settings, rules, the
// address book, newsletter lists and their unsubscribe page, import, and
// the mail panel of the search page; their GET routes and the POST routes
// that answer with these pages.
//
// Renderers take the App's store lock themselves, for short reads, and
// never hold it while writing HTML. Every text from the store, a form, a
// query or a message goes through html_escape; query values put into
// links go through pct_encode first. Renderers never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/gateway.h"
#include "mail/messages.h"
#include "mail/records.h"
#include "shell/app.h"
#include "shell/module.h"

namespace mail {

// (text, error flag) of a note shown at the top of a page.
using PageNote = std::pair<std::string, bool>;

struct ComposeFields {
  std::string to, cc, subject, body;
  std::string draft;  // id of the draft being edited; "" for none
  // The coordinate text of the message forwarded; its attachments go with
  // the new one unless a "fdrop{i}" box is checked. "" for none.
  std::string forward;
  std::optional<std::string> account;
  std::optional<PageNote> note;
};

std::string render_mail_compose(shell::App& app, ComposeFields fields);

// The fields GET /mail/compose starts from: the query's values, the
// folder's account, an opened draft, a reply or a forward of a stored
// message, and the signing account's signature.
ComposeFields compose_prefill(shell::App& app, const std::map<std::string, std::string>& query);

// The quoted text of a reply: "On {date}, {from} wrote:" and "> " lines.
std::string quote_msg(const MsgRow& m);

std::string render_mail_drafts(shell::App& app, const std::optional<PageNote>& note);
// The import's size cap, as the page states it before an upload and as a
// larger upload is refused.
inline constexpr const char* kImportCapHint =
    "One upload may hold up to 20 MiB in all (its files together); split a larger mbox first.";
inline constexpr const char* kImportCapNote =
    "this upload is larger than the import's cap of 20 MiB, so nothing was imported; split the file and import "
    "the parts one after another.";
std::string render_mail_import(shell::App& app, std::optional<std::uint8_t> folder,
                               const std::optional<PageNote>& note);

std::string render_mail_rules(shell::App& app, std::optional<std::uint8_t> folder,
                              const std::optional<std::string>& edit, const std::optional<Rule>& redisplay,
                              const std::optional<PageNote>& note);

struct BookView {
  std::optional<std::uint8_t> folder;
  std::optional<std::string> edit, edit_list;
  std::optional<Zedazur> contact;  // a refused contact form shown again
  std::optional<DistList> list;    // a refused list form shown again
  std::optional<PageNote> note;
};
std::string render_mail_addressbook(shell::App& app, const BookView& view);

struct SettingsView {
  std::optional<Account> account;  // a refused or found account for the form
  std::optional<PageNote> notice;
  std::optional<std::string> edit;
  std::optional<std::string> email;
  std::optional<std::uint8_t> folder;
  bool keep_pass = false;
};
std::string render_mail_settings(shell::App& app, const SettingsView& view);

std::string render_mail_lists(shell::App& app, std::optional<std::uint8_t> folder,
                              const std::optional<PageNote>& note);
std::string render_list_confirm(shell::App& app, std::string_view key, std::optional<std::uint8_t> folder);

// "YYYY-MM-DD hh:mm UTC" of whole Unix seconds (negative counts as 0).
std::string utc_minute(std::int64_t secs);

// The mail panel of the search page: an HTML fragment.
struct SearchHit {
  std::uint8_t z = 0;
  std::string folder;
  MsgRow row;
};
// `query` lower-cased and trimmed; at most 100 hits, largest uid first.
std::vector<SearchHit> search_messages(const atrest::AtRest& store, std::string_view query);
std::string mail_search_panel(shell::App& app, std::string_view text);

void register_page_routes(gateway::Routes& routes);
shell::Module pages_module();

}  // namespace mail
