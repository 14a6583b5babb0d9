// The key document: {"accounts":{id:{"enabled","priv","pub"}}}, compact,
// keys in byte order.
#include <nlohmann/json.hpp>

#include "core/crypto/x25519.h"
#include "core/json.h"
#include "mail/relay.h"
#include "sorvaline/mail_plane.h"
#include "sorvaline/records.h"

namespace relay {
namespace {

using nlohmann::json;

constexpr const char* kTitle = "sealed relay keys";
constexpr const char* kKind = "mail-relay-keys";

// A member that is missing or not a string reads as "", so a damaged entry such as "priv":5 yields
// an empty key instead of an exception from get.
std::string text_of(const json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

KeyMap load(const atrest::AtRest& store) {
  KeyMap out;
  auto doc = sorvaline::docs::read_json(store, sorvaline::sync::kRelayKeysAt);
  if (!doc || !doc->is_object()) return out;
  auto accounts = doc->find("accounts");
  if (accounts == doc->end() || !accounts->is_object()) return out;
  // An entry that is not an object still gets a place in the map, with empty keys and the flag
  // off, so its id is carried through a later save.
  for (const auto& [id, m] : accounts->items()) {
    RelayKeys k;
    if (m.is_object()) {
      k.priv = text_of(m, "priv");
      k.pub = text_of(m, "pub");
      auto e = m.find("enabled");
      k.enabled = e != m.end() && e->is_boolean() && e->get<bool>();
    }
    out[id] = k;
  }
  return out;
}

core::Status save(atrest::AtRest& store, const KeyMap& keys) {
  json accounts = json::object();
  for (const auto& [id, k] : keys) accounts[id] = {{"enabled", k.enabled}, {"priv", k.priv}, {"pub", k.pub}};
  json doc = {{"accounts", accounts}};
  std::string body = core::compact_json(doc);
  return sorvaline::docs::rewrite_page(store, sorvaline::sync::kRelayKeysAt, kTitle, kKind, body);
}

core::Result<std::pair<std::string, std::string>> ensure_keys(atrest::AtRest& store, const std::string& account_id) {
  KeyMap keys = load(store);
  auto it = keys.find(account_id);
  // A pair with either half empty counts as no pair: both halves are then replaced together, since
  // a lone half cannot be completed reliably from here.
  if (it != keys.end() && !it->second.priv.empty() && !it->second.pub.empty())
    return std::make_pair(it->second.priv, it->second.pub);
  auto pair = core::crypto::x25519_generate();
  if (!pair.ok()) return core::fail("random: " + pair.error());
  RelayKeys k;
  k.priv = core::crypto::hex_encode(pair->secret);
  k.pub = core::crypto::hex_encode(pair->public_key);
  // Off until the service has confirmed the registration.
  k.enabled = false;
  keys[account_id] = k;
  // The save comes before the return, so a caller cannot register a public key whose private half
  // was not stored. The whole map is written, which keeps the other accounts' entries.
  CORE_TRY(save(store, keys));
  return std::make_pair(k.priv, k.pub);
}

}  // namespace relay
