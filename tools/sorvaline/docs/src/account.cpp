/*
 * Turns a mail account into a JSON object and back, and picks one account out of the accounts
 * document. Reading goes through account_fields, which falls back on a missing or wrongly typed
 * member and so yields an Account even for a value that is no object. account_from_json puts a
 * check for an id in front of it, while find_account calls it directly and can return an account
 * that has a matching name but no id.
 */
#include "sorvaline/account.h"

#include <algorithm>

#include "fields.h"
#include "sorvaline/mail_keys.h"
#include "sorvaline/text.h"

namespace sorvaline::docs {
namespace {

using detail::bool_at;
using detail::json;
using detail::text_at;
namespace key = account_key;

// A non-negative integer clamped to 1..65535; anything else the default.
std::uint16_t port_at(const json& j, const char* k, std::uint16_t fallback) {
  auto it = j.find(k);
  if (it == j.end()) return fallback;
  auto v = detail::unsigned_of(*it);
  if (!v) return fallback;
  // The clamp runs on 64 bits before the narrowing cast, so 70000 becomes 65535 instead of
  // wrapping to 4464, and 0 becomes 1.
  return static_cast<std::uint16_t>(std::clamp<std::uint64_t>(*v, 1, 65535));
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

json account_json(const Account& a) {
  json j = json::object();
  j[key::kId] = a.id;
  j[key::kName] = a.name;
  j[key::kHost] = a.host;
  j[key::kPort] = a.port;
  j[key::kUser] = a.user;
  j[key::kPass] = a.pass;
  j[key::kTls] = a.tls;
  j[key::kSmtpHost] = a.smtp_host;
  j[key::kSmtpPort] = a.smtp_port;
  j[key::kSmtpMode] = a.smtp_mode;
  j[key::kSmtpInsecure] = a.smtp_insecure;
  j[key::kFromName] = a.from_name;
  j[key::kReplyTo] = a.reply_to;
  j[key::kSignature] = a.signature;
  j[key::kAuth] = a.auth;
  j[key::kToken] = a.token;
  j[key::kOauthClient] = a.oauth_client;
  j[key::kOauthRefresh] = a.oauth_refresh;
  j[key::kOauthEndpoint] = a.oauth_endpoint;
  if (a.oauth_expires) j[key::kOauthExpires] = a.oauth_expires;
  if (!a.address.empty()) j[key::kAddress] = a.address;
  return j;
}

Account account_fields(const json& j) {
  Account a;
  if (!j.is_object()) return a;
  a.id = text_at(j, key::kId);
  a.name = text_at(j, key::kName);
  a.host = text_at(j, key::kHost);
  a.port = port_at(j, key::kPort, 993);
  a.user = text_at(j, key::kUser);
  a.pass = text_at(j, key::kPass);
  a.tls = bool_at(j, key::kTls, true);
  a.smtp_host = text_at(j, key::kSmtpHost);
  a.smtp_port = port_at(j, key::kSmtpPort, 587);
  // An empty text counts as missing here, so the value that Account starts with survives; the same
  // holds for the auth field below.
  if (auto mode = text_at(j, key::kSmtpMode); !mode.empty()) a.smtp_mode = mode;
  a.smtp_insecure = bool_at(j, key::kSmtpInsecure, false);
  a.from_name = text_at(j, key::kFromName);
  a.address = text_at(j, key::kAddress);
  a.reply_to = text_at(j, key::kReplyTo);
  a.signature = text_at(j, key::kSignature);
  if (auto auth = text_at(j, key::kAuth); !auth.empty()) a.auth = auth;
  a.token = text_at(j, key::kToken);
  a.oauth_client = text_at(j, key::kOauthClient);
  a.oauth_refresh = text_at(j, key::kOauthRefresh);
  // The endpoint is kept without a slash at its end, whatever the document holds.
  a.oauth_endpoint = strip_trailing_slashes(text_at(j, key::kOauthEndpoint));
  if (auto e = j.find(key::kOauthExpires); e != j.end() && e->is_number_unsigned())
    a.oauth_expires = e->get<std::uint64_t>();
  return a;
}

std::optional<Account> account_from_json(const json& j) {
  if (!j.is_object() || text_at(j, key::kId).empty()) return std::nullopt;
  return account_fields(j);
}

std::optional<Account> find_account(const std::optional<json>& doc, std::string_view wanted) {
  if (!doc || !doc->is_object()) return std::nullopt;
  auto list = doc->find(doc_key::kAccounts);
  if (list == doc->end() || !list->is_array()) return std::nullopt;
  for (const auto& e : *list) {
    // The id must match exactly, the name may differ in ASCII case. An element that is no object
    // acts like an account with empty id and name, so only an empty wanted text hits it. The first
    // hit in list order wins, even if a later element matches by id.
    bool hit = e.is_object() ? text_at(e, key::kId) == wanted || text::ascii_iequals(text_at(e, key::kName), wanted)
                             : wanted.empty();
    if (hit) return account_fields(e);
  }
  return std::nullopt;
}

}  // namespace sorvaline::docs
