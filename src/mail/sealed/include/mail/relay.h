// The sealed mail relay: one X25519 key pair per mail account, kept in the
// key document of the mail plane; registration and withdrawal of an
// account at the outside sealing service; and the opening of sealed
// blocks in a message's text body with the account's private key (the
// reading and opening of a block itself is in mail/sealed.h).
//
// Registration sends the account's address and mailbox password to the
// service, so it goes only over https to a public address (plain http
// only to loopback under the test switch). An account is marked on only
// after the service confirmed the registration with a JSON answer whose
// "ok" is true; a new pair is stored off until then.
//
// load, save and ensure_keys run under the caller's store lock;
// open_for_folder and settings_section take it themselves and must be
// called without it. The service calls hold no lock. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "atrest/atrest.h"
#include "core/crypto/bytes.h"
#include "core/http/fetch.h"
#include "core/result.h"
#include "gateway/gateway.h"
#include "mail/sealed.h"
#include "shell/app.h"
#include "shell/module.h"

namespace relay {

struct RelayKeys {
  std::string priv;  // 64 hex characters
  std::string pub;   // 64 hex characters
  bool enabled = false;
  bool operator==(const RelayKeys&) const = default;
};

// By account id, in byte order.
using KeyMap = std::map<std::string, RelayKeys>;

// The module's state: how the service is reached. Tests allow a loopback
// service; the program keeps the defaults.
struct SealedRelayState {
  core::http::Policy policy = service_policy();
  static core::http::Policy service_policy();
};

// TOVU_RELAY_ENDPOINT without surrounding blanks and trailing "/", else
// the built-in base.
std::string endpoint_base();

// The account at the service. Errors: the fetch's text, "the sealing
// service answered HTTP {status}", or the answer itself when it is not a
// JSON object with "ok": true.
core::Status register_account(const core::http::Policy& policy, const std::string& address,
                              const std::string& password, const std::string& pub_hex);
core::Status disable(const core::http::Policy& policy, const std::string& address, const std::string& password);

// Never fails: anything unreadable reads as the empty map.
KeyMap load(const atrest::AtRest& store);
// Replaces the key document; a document that is there but cannot be read
// is left untouched (error), so no stored private key is ever lost to a
// rewrite.
core::Status save(atrest::AtRest& store, const KeyMap& keys);
// The account's (priv, pub) hex; a new pair is made and stored, not
// enabled, when the account has none. Errors: "random: {}", the save's.
core::Result<std::pair<std::string, std::string>> ensure_keys(atrest::AtRest& store, const std::string& account_id);

// The plaintext of a sealed body of a message in folder plane z, when the
// folder's account has enabled keys that open it; nothing otherwise.
std::optional<std::string> open_for_folder(shell::App& app, std::uint8_t z, std::string_view body);

// The "sealed relay" panel of the mail settings page: which accounts it is
// on for, per account its state, key beginning and switch, and what
// turning it on sends where.
std::string settings_section(shell::App& app);

// Whether the account has a whole key pair, and whether its relay is on
// (keys present and enabled).
bool has_keys(const KeyMap& keys, const std::string& account_id);
bool is_on(const KeyMap& keys, const std::string& account_id);
// The host registrations go to, as the user should read it.
std::string service_host();

// The settings page that POST /mail/relay answers with its note. The
// settings page's module sets it; until then a framed page with the note
// and the relay panel answers.
using SettingsPage = std::function<std::string(shell::App&, const std::string& note, bool err)>;
void set_settings_page(SettingsPage page);

// POST /mail/relay.
void register_routes(gateway::Routes& routes);

shell::Module module();

}  // namespace relay
