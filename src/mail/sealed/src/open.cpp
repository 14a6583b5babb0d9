// Opening a sealed body for the reader pane: the folder's account, its
// enabled keys, then the block. Every miss shows the body as received.
#include <cstdlib>
#include <iostream>

#include "base/ascii.h"
#include "base/debug_form.h"
#include "mail/accounts.h"
#include "mail/folders.h"
#include "mail/relay.h"

namespace relay {
namespace {

// Only with TOVU_RELAY_DEBUG set; never key material or message text.
void debug(const std::string& line) {
  if (std::getenv("TOVU_RELAY_DEBUG")) std::cerr << "tovu-contact: relay-debug: " << line << "\n";
}

}  // namespace

std::optional<std::string> open_for_folder(shell::App& app, std::uint8_t z, std::string_view body) {
  if (body.find("BEGIN TOVU SEALED") == std::string_view::npos) return std::nullopt;
  auto store = shell::lock_sound(app.store);
  std::optional<mail::FolderRow> row;
  for (auto& r : mail::folders(*store).value_or({})) {
    if (r.index == z) {
      row = std::move(r);
      break;
    }
  }
  if (!row) {
    debug("no folder row for " + std::to_string(z));
    return std::nullopt;
  }
  debug("folder " + std::to_string(z) + " account " + base::debug_quote(row->account));
  std::string wanted(base::trim(row->account));
  if (wanted.empty()) return std::nullopt;
  KeyMap keys = load(*store);
  if (keys.empty()) return std::nullopt;
  std::optional<mail::Account> account;
  for (auto& a : mail::accounts(*store)) {
    if (a.id == wanted || base::ascii_iequals(a.user, wanted)) {
      account = std::move(a);
      break;
    }
  }
  if (!account) {
    debug("no account for " + base::debug_quote(row->account));
    return std::nullopt;
  }
  auto it = keys.find(account->id);
  if (it == keys.end()) {
    debug("no keys for account " + account->id);
    return std::nullopt;
  }
  if (!it->second.enabled || it->second.priv.empty()) return std::nullopt;
  auto plain = decrypt(it->second.pub, it->second.priv, body);
  if (!plain.ok()) {
    debug("decrypt failed: " + plain.error());
    return std::nullopt;
  }
  return std::move(*plain);
}

}  // namespace relay
