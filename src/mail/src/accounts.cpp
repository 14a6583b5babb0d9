/*
 * Keeps the mail accounts as one JSON document in the store and turns a submitted settings form
 * into a checked Account. A form first becomes a draft with no checks; account_from_form then
 * validates it, fills blank secrets from the matching stored account and settles the id. Saving is
 * a separate step for the caller, which passes the result to save_account; that rereads the list,
 * replaces or appends by id and rewrites the whole document.
 */
#include "mail/accounts.h"

#include "base/decimal.h"
#include "base/utf8.h"
#include "core/crypto/bytes.h"
#include "core/util.h"
#include "mail/predicates.h"
#include "sorvaline/records.h"
#include "sorvaline/text.h"

namespace mail {

using sorvaline::text::char_count;
using sorvaline::text::trim;

// An absent document, one of the wrong shape and a list with no accounts all give an empty vector,
// and entries that account_from_json rejects are skipped, so callers cannot tell these cases
// apart.
std::vector<Account> accounts(const atrest::AtRest& store) {
  std::vector<Account> out;
  auto doc = sorvaline::docs::read_json(store, kAccountsDoc.at);
  if (!doc || !doc->is_object()) return out;
  auto arr = doc->find(doc_key::kAccounts);
  if (arr == doc->end() || !arr->is_array()) return out;
  for (const auto& e : *arr)
    if (auto a = account_from_json(e)) out.push_back(std::move(*a));
  return out;
}

// A known id is overwritten in its old position, so the list order is stable; an unknown id goes
// to the end.
core::Status save_account(atrest::AtRest& store, const Account& account) {
  auto list = accounts(store);
  bool replaced = false;
  for (auto& a : list) {
    if (a.id == account.id) {
      a = account;
      replaced = true;
      break;
    }
  }
  if (!replaced) list.push_back(account);
  json arr = json::array();
  for (const auto& a : list) arr.push_back(account_json(a));
  json doc = json::object();
  doc[doc_key::kAccounts] = std::move(arr);
  return sorvaline::docs::rewrite_page(store, kAccountsDoc.at, kAccountsDoc.title, kAccountsDoc.kind, compact(doc));
}

namespace {

std::string get(const Form& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

// trim yields a view into the temporary that get returns, so the copy must be made within this
// same expression.
std::string trimmed(const Form& f, const char* key) { return std::string(trim(get(f, key))); }

// A decimal unsigned 16-bit number, optional leading "+".
std::optional<std::uint16_t> parse_u16(std::string_view s) { return base::parse_decimal<std::uint16_t>(s); }

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool has_unicode_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = base::utf8_decode(s, i, cp, bad);
    if (n != 0 && base::is_unicode_space(cp)) return true;
    // When nothing decodes, n is 0 and the malformed bytes are stepped over instead, so broken
    // UTF-8 does not end the scan early.
    i += n != 0 ? n : bad;
  }
  return false;
}

// The limit of 253 is in bytes, the longest DNS name in text form; the slash test catches a pasted
// URL. An empty host passes, so callers test for that themselves.
bool bad_host(std::string_view h) { return h.size() > 253 || has_unicode_space(h) || h.find('/') != std::string_view::npos; }

// A trimmed port field: blank gives the default, else 1..65535.
std::optional<std::uint16_t> form_port(const Form& f, const char* key, std::uint16_t dflt) {
  std::string v = trimmed(f, key);
  if (v.empty()) return dflt;
  auto p = parse_u16(v);
  // Zero fits in sixteen bits and parses, so it needs its own test.
  if (!p || *p == 0) return std::nullopt;
  return p;
}

}  // namespace

Account draft_account(const Form& f) {
  Account a;
  a.id = trimmed(f, "id");
  a.name = trimmed(f, "name");
  a.host = trimmed(f, "host");
  a.user = trimmed(f, "user");
  a.smtp_host = trimmed(f, "smtp_host");
  a.from_name = trimmed(f, "from_name");
  a.address = trimmed(f, "address");
  a.reply_to = trimmed(f, "reply_to");
  a.oauth_client = trimmed(f, "oauth_client");
  a.oauth_refresh = trimmed(f, "oauth_refresh");
  // These three are taken untrimmed, since spaces at either end may belong to the value.
  a.pass = get(f, "pass");
  a.signature = get(f, "signature");
  a.token = get(f, "token");
  // An unparsable port quietly becomes the default here; account_from_form reads the field again
  // through form_port, where "abc" is an error.
  a.port = parse_u16(trimmed(f, "port")).value_or(993);
  a.smtp_port = parse_u16(trimmed(f, "smtp_port")).value_or(587);
  // Only the presence of the key counts, as with an HTML checkbox: "tls=0" still turns it on.
  a.tls = f.count("tls") > 0;
  a.smtp_insecure = f.count("smtp_insecure") > 0;
  a.smtp_mode = trimmed(f, "smtp_mode");
  if (a.smtp_mode.empty()) a.smtp_mode = "starttls";
  a.auth = f.count("oauth") ? "xoauth2" : "password";
  a.oauth_endpoint = strip_trailing_slashes(trimmed(f, "oauth_endpoint"));
  return a;
}

// Checks run in order and the first failure is returned; nothing is stored here.
core::Result<Account> account_from_form(const Form& f, const std::vector<Account>& existing) {
  Account a = draft_account(f);
  if (a.name.empty()) a.name = "mail";
  if (char_count(a.name) > 40) return core::fail("name is longer than 40 characters");
  if (a.host.empty()) return core::fail("IMAP host is required");
  if (bad_host(a.host)) return core::fail("host looks wrong \xE2\x80\x94 give a host name like imap.example.org");
  auto port = form_port(f, "port", 993);
  if (!port) return core::fail("port must be a number from 1 to 65535");
  a.port = *port;
  if (a.user.empty()) return core::fail("user is required");
  // Points into the caller's vector; it stays null for a blank or unknown id, and the form then
  // counts as a new account.
  const Account* old = nullptr;
  if (!a.id.empty())
    for (const auto& e : existing)
      if (e.id == a.id) {
        old = &e;
        break;
      }
  const bool oauth = f.count("oauth") > 0;
  if (a.pass.empty()) {
    if (old) a.pass = old->pass;
    else if (!oauth)
      return core::fail("password is required for a new account (or choose XOAUTH2 and give an access token)");
  }
  if (!a.smtp_host.empty() && bad_host(a.smtp_host))
    return core::fail("SMTP host looks wrong \xE2\x80\x94 leave it blank to use the IMAP host");
  auto smtp_port = form_port(f, "smtp_port", 587);
  if (!smtp_port) return core::fail("SMTP port must be a number from 1 to 65535");
  a.smtp_port = *smtp_port;
  if (a.smtp_mode != "starttls" && a.smtp_mode != "ssl" && a.smtp_mode != "none")
    return core::fail("SMTP security must be starttls, ssl or none");
  if (a.id.empty()) {
    auto rnd = core::random_bytes(4);
    if (!rnd) return rnd.context("making an account id");
    a.id = core::crypto::hex_encode(*rnd);
  }
  if (char_count(a.from_name) > 60) return core::fail("display name is longer than 60 characters");
  if (!a.address.empty() && !sendable_address(a.address))
    return core::fail("the sending address must be one email address, like you@example.org");
  if (!a.reply_to.empty() && (a.reply_to.find('@') == std::string::npos || has_unicode_space(a.reply_to)))
    return core::fail("reply-to must be one email address, like you@example.org");
  if (char_count(a.signature) > 1000) return core::fail("signature is longer than 1000 characters");
  std::string sig;
  for (std::size_t i = 0; i < a.signature.size(); ++i) {
    // Only a CR directly before an LF is dropped: "a\r\nb" becomes "a\nb", while a lone CR stays.
    if (a.signature[i] == '\r' && i + 1 < a.signature.size() && a.signature[i + 1] == '\n') continue;
    sig += a.signature[i];
  }
  a.signature = std::move(sig);
  if (!oauth) {
    a.auth = "password";
    a.token.clear();
    a.oauth_client.clear();
    a.oauth_refresh.clear();
    a.oauth_endpoint.clear();
    return a;
  }
  a.auth = "xoauth2";
  if (char_count(a.oauth_client) > 200) return core::fail("OAuth client id is longer than 200 characters");
  if (char_count(a.oauth_refresh) > 4000) return core::fail("OAuth refresh token is longer than 4000 characters");
  if (!a.oauth_endpoint.empty() && a.oauth_endpoint.rfind("https://", 0) != 0 &&
      a.oauth_endpoint.rfind("http://", 0) != 0)
    return core::fail("token endpoint must be an http(s) URL, or blank for Microsoft");
  if (old) {
    // The stored token keeps its known lifetime; a token typed in has none.
    if (a.token.empty() || a.token == old->token) a.oauth_expires = old->oauth_expires;
    if (a.token.empty()) a.token = old->token;
    // Blank secrets mean "keep the stored one", but a blank client id or endpoint is taken as
    // cleared.
    if (a.oauth_refresh.empty()) a.oauth_refresh = old->oauth_refresh;
  }
  // Tested after the merge, so an existing account may leave both fields blank.
  if (a.token.empty() && a.oauth_refresh.empty()) return core::fail("XOAUTH2 needs an access token or a refresh token");
  return a;
}

std::string account_label(const Account& a) {
  std::string_view u = trim(a.user);
  if (!u.empty()) return std::string(u);
  std::string_view n = trim(a.name);
  if (!n.empty()) return std::string(n);
  return a.id;
}

// The flag tells the caller whether the string is an OAuth token; any auth value other than
// "xoauth2" gives the password.
std::pair<std::string, bool> secret(const Account& a) {
  if (a.auth == "xoauth2") return {a.token, true};
  return {a.pass, false};
}

}  // namespace mail
