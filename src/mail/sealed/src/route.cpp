// POST /mail/relay and the relay's module.
#include <mutex>

#include "core/util.h"
#include "gateway/frame.h"
#include "gateway/readers.h"
#include "mail/accounts.h"
#include "mail/relay.h"

namespace relay {
namespace {

// Guards settings_page, which set_settings_page may replace while a request is being answered.
std::mutex page_mu;
SettingsPage settings_page;

struct Note {
  std::string text;
  bool err = false;
};

std::string fallback_page(shell::App& app, const std::string& note, bool err) {
  return gateway::groups_head(app, "mail") + "<div class=\"settingswrap\"><p><a href=\"/mail\">\xE2\x86\x90 back to mail</a></p>" +
         "<p class=\"" + (err ? "errnote" : "note") + "\">" + core::html_escape(note) + "</p>" + settings_section(app) +
         "</div></div></body></html>";
}

std::string first(const gateway::FormPairs& form, const char* key) {
  // The first value of a repeated key wins, and a missing key reads as "".
  for (const auto& [k, v] : form)
    if (k == key) return v;
  return {};
}

// Falls back to the strict defaults when the app holds no relay state. The result is a reference
// into that state or to the static, so nothing is copied per request.
const core::http::Policy& policy_of(shell::App& app) {
  static const core::http::Policy defaults = SealedRelayState::service_policy();
  const SealedRelayState* st = app.modules.find<SealedRelayState>();
  return st ? st->policy : defaults;
}

// Sets the account's flag when it has keys, under the store lock.
core::Status set_enabled(shell::App& app, const std::string& id, bool on) {
  // One lock spans the load and the save, so a change to another account's entry cannot slip in
  // between and be overwritten.
  auto store = shell::lock_sound(app.store);
  KeyMap keys = load(*store);
  if (auto it = keys.find(id); it != keys.end()) it->second.enabled = on;
  return save(*store, keys);
}

Note enable(shell::App& app, const mail::Account& a) {
  std::pair<std::string, std::string> pair;
  {
    // This block ends the lock before the service call, which may take as long as the policy's
    // time limit. It must also be released before set_enabled, which locks the store itself.
    auto store = shell::lock_sound(app.store);
    auto keys = ensure_keys(*store, a.id);
    if (!keys.ok()) return {keys.error(), true};
    pair = *keys;
  }
  auto reg = register_account(policy_of(app), a.user, a.pass, pair.second);
  // A registration that was not confirmed changes nothing here.
  if (!reg.ok()) return {"the sealing service did not confirm the registration, so the relay stays off: " + reg.error(), true};
  // set_enabled loads the document afresh, so changes made to it while the service was answering
  // are kept.
  auto st = set_enabled(app, a.id, true);
  if (!st.ok()) return {st.error(), true};
  return {"sealed relay on \xE2\x80\x94 the server now seals this account's new mail, and only this app can open it", false};
}

Note disable_account(shell::App& app, const mail::Account& a) {
  auto off = disable(policy_of(app), a.user, a.pass);
  // While the service may still seal new mail, this app keeps opening it.
  if (!off.ok()) return {"the sealing service did not confirm the switch-off, so the relay stays on here: " + off.error(), true};
  auto st = set_enabled(app, a.id, false);
  if (!st.ok()) return {st.error(), true};
  return {"sealed relay off \xE2\x80\x94 new mail arrives in the clear again", false};
}

void relay_route(gateway::Ctx& c) {
  auto form = gateway::read_form_multi(c.req);
  if (!form.ok()) return gateway::refuse_read(c.req, form.error());
  std::string id = first(*form, "account"), action = first(*form, "action");
  std::optional<mail::Account> account;
  {
    // The account is copied out and the lock dropped here, because enable, disable_account and the
    // page's relay panel take the store lock themselves.
    auto store = shell::lock_sound(c.app.store);
    for (auto& a : mail::accounts(*store))
      if (a.id == id) account = std::move(a);
  }
  Note note;
  // Actions are compared exactly, so "Enable" ends in the unknown-action note and contacts no
  // service.
  if (!account) note = {"that account is not in this store", true};
  else if (action == "enable") note = enable(c.app, *account);
  else if (action == "disable") note = disable_account(c.app, *account);
  else note = {"unknown relay action: " + action, true};
  SettingsPage page;
  {
    // The function is copied under the mutex and called after it is released, so building a page
    // does not hold up set_settings_page.
    std::lock_guard<std::mutex> g(page_mu);
    page = settings_page;
  }
  c.page(page ? page(c.app, note.text, note.err) : fallback_page(c.app, note.text, note.err));
}

}  // namespace

void set_settings_page(SettingsPage page) {
  std::lock_guard<std::mutex> g(page_mu);
  settings_page = std::move(page);
}

void register_routes(gateway::Routes& routes) { routes.post("/mail/relay", relay_route); }

shell::Module module() {
  shell::Module m;
  m.name = "sealed mail relay";
  m.add_state = [](shell::ModuleStates& s, const shell::Args&) { s.add(std::make_shared<SealedRelayState>()); };
  m.register_routes = register_routes;
  return m;
}

}  // namespace relay
