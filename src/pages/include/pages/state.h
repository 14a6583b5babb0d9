// The published-pages module's state: the submission tokens of the pages
// shown, and the mail client's section of the search page.
//
// A viewed page runs in an opaque origin, so its form posts arrive with
// "Origin: null" and no usable cookie; the gateway lets such a post reach
// /__tovu_submit only, and that route admits it only with a token minted
// when the page was served. Tokens live in memory, the newest kTokenCap.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/result.h"
#include "shell/app.h"
#include "shell/locked.h"
#include "tovucoords/czyx.h"

namespace pages {

inline constexpr std::size_t kTokenCap = 512;

// The mail section of the search page for a query (HTML, inserted as it
// is). The mail client registers it at start-up.
using MailSearchPanel = std::function<std::string(shell::App&, const std::string& q)>;

class State {
 public:
  // A fresh token for the page at `page`; fails only without random bytes.
  core::Result<std::string> mint_token(tovucoords::Czyx page);
  // The page a token was minted for.
  std::optional<tovucoords::Czyx> token_page(const std::string& token);

  void set_mail_search_panel(MailSearchPanel panel);
  // "" when no mail client registered a panel.
  std::string mail_search_panel(shell::App& app, const std::string& q);

 private:
  struct Tokens {
    std::map<std::string, tovucoords::Czyx> by_token;
    std::deque<std::string> order;  // oldest first
  };
  shell::Locked<Tokens> tokens_;
  shell::Locked<MailSearchPanel> mail_panel_;
};

// This program's state of the module; null when it is not built in.
State* find(shell::App& app);

}  // namespace pages
