/*
 * Holds the pages module's shared state, a capped table tying each submission token to the page it
 * was minted for and a replaceable mail search panel, each behind its own lock.
 */
#include "pages/state.h"

#include "core/crypto/bytes.h"
#include "core/util.h"

namespace pages {

core::Result<std::string> State::mint_token(tovucoords::Czyx page) {
  auto raw = core::random_bytes(16);
  if (!raw.ok()) return raw.context("no random bytes for the submission token");
  std::string token = core::crypto::hex_encode(*raw);
  auto t = shell::lock_sound(tokens_);
  t->by_token[token] = page;
  t->order.push_back(token);
  // The map and the queue must change together: the oldest token leaves both, and its page view
  // can then no longer submit.
  while (t->order.size() > kTokenCap) {
    t->by_token.erase(t->order.front());
    t->order.pop_front();
  }
  return token;
}

std::optional<tovucoords::Czyx> State::token_page(const std::string& token) {
  if (token.empty()) return std::nullopt;
  auto t = shell::lock_sound(tokens_);
  auto it = t->by_token.find(token);
  if (it == t->by_token.end()) return std::nullopt;
  return it->second;
}

void State::set_mail_search_panel(MailSearchPanel panel) { *shell::lock_sound(mail_panel_) = std::move(panel); }

std::string State::mail_search_panel(shell::App& app, const std::string& q) {
  // Copied out so the lock is released before the panel runs, which may take long or set a new
  // panel.
  MailSearchPanel panel = *shell::lock_sound(mail_panel_);
  return panel ? panel(app, q) : std::string();
}

State* find(shell::App& app) { return app.modules.find<State>(); }

}  // namespace pages
