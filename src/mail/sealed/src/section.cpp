// The "sealed relay" panel of the mail settings page.
#include <curl/curl.h>

#include "core/util.h"
#include "mail/accounts.h"
#include "mail/relay.h"

namespace relay {
namespace {

using core::html_escape;

}  // namespace

// Parses the base with libcurl and keeps only the host, so a port or path is not shown. When the
// URL cannot be parsed, the whole base is returned, so the user still sees where the password
// would go.
std::string service_host() {
  std::string base = endpoint_base();
  std::string host = base;
  if (CURLU* u = curl_url()) {
    char* h = nullptr;
    if (curl_url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) {
      // Copied into the string before the free, since libcurl allocated h and it must be released
      // with curl_free.
      host = h;
      curl_free(h);
    }
    curl_url_cleanup(u);
  }
  return host;
}

bool has_keys(const KeyMap& keys, const std::string& account_id) {
  auto it = keys.find(account_id);
  return it != keys.end() && !it->second.priv.empty() && !it->second.pub.empty();
}

bool is_on(const KeyMap& keys, const std::string& account_id) {
  // has_keys runs first, so at() finds the entry and cannot throw. An enabled flag without a whole
  // pair counts as off.
  return has_keys(keys, account_id) && keys.at(account_id).enabled;
}

namespace {

std::string row(const mail::Account& a, const KeyMap& keys) {
  auto it = keys.find(a.id);
  // The iterator may be end() here; it is dereferenced below only when has is true, which proves
  // the entry exists.
  bool has = has_keys(keys, a.id);
  bool on = is_on(keys, a.id);
  std::string key = has ? "key " + html_escape(it->second.pub.substr(0, 8)) + "\xE2\x80\xA6" : "key \xE2\x80\x94";
  std::string h = "<div class=\"acct\"><div><div class=\"nm\">" + html_escape(a.name) + " \xE2\x80\x94 sealed relay " +
                  (on ? "ON" : "off") + "</div><div class=\"meta\">" + key + "</div></div><div class=\"acts\">";
  // The hidden action is the opposite of the state shown, so the one button toggles. The state is
  // that of the page's rendering: a stale page sends the action it was drawn with.
  h += "<form method=\"post\" action=\"/mail/relay\"><input type=\"hidden\" name=\"account\" value=\"" +
       html_escape(a.id) + "\"><input type=\"hidden\" name=\"action\" value=\"" + (on ? "disable" : "enable") +
       "\"><button class=\"minibtn\">" + (on ? "turn off" : "turn on") + "</button></form></div></div>";
  return h;
}

}  // namespace

std::string settings_section(shell::App& app) {
  std::vector<mail::Account> accounts;
  KeyMap keys;
  {
    // Accounts and keys are read under one lock, so the rows match a single state of the store;
    // the HTML is built after it is released.
    auto store = shell::lock_sound(app.store);
    accounts = mail::accounts(*store);
    keys = load(*store);
  }
  // The sealing is done by the outside service (it logs in to the mailbox),
  // and each account has its own switch: several can be on at once.
  std::string h =
      "<div class=\"panel\" id=\"sealedrelay\"><h2>sealed relay</h2><p class=\"note\">On for an account, the sealing "
      "service seals every new message body in that mailbox to a key that exists only inside this store, so only "
      "this app can read it. That buys end-to-end privacy; it also means no server-side body search, no server-side "
      "spam scoring of the text and no server recovery of a message body. Off by default; each account is switched "
      "on and off by itself.</p>";
  // With no accounts the panel is closed here, without the password notice or any switch.
  if (accounts.empty()) return h + "<p class=\"hint\">Add an account first \xE2\x80\x94 sealing is set per account.</p></div>";
  std::string on;
  for (const auto& a : accounts) {
    // The separator goes in only once a name is there, giving "Now on for: A, B." for two
    // accounts.
    if (is_on(keys, a.id)) on += (on.empty() ? "" : ", ") + html_escape(a.name);
  }
  h += on.empty() ? std::string("<p class=\"note\">Now off for every account.</p>")
                  : "<p class=\"note\">Now on for: " + on + ".</p>";
  // Said before the switch is used: this is the one place where the
  // mailbox password leaves the machine.
  h += "<p class=\"note\"><b>Turning it on sends the account's address and mailbox password to the sealing service at " +
       html_escape(service_host()) +
       "</b>, which logs in to the mailbox to seal new mail there; turning it off sends them again to withdraw.</p>";
  for (const auto& a : accounts) h += row(a, keys);
  return h + "</div>";
}

}  // namespace relay
