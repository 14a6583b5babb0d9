/*
 * Answers the requests that start a sync, show its progress and set up an account from an address
 * and a password. The slow work runs on the state's job pool: a POST starts it and redirects to a
 * page that reloads until the result is there. Setting up takes two steps, which meet in the one
 * lookup slot: auto_post starts the lookup and auto_get shows its state, then confirm_found takes
 * the found account out, saves it and asks for its first sync. The slot is matched by address, so
 * a page for another address finds no lookup.
 */
#include <iostream>

#include "base/ascii.h"
#include "base/decimal.h"
#include "core/crypto/bytes.h"
#include "core/util.h"
#include "gateway/frame.h"
#include "gateway/readers.h"
#include "gateway/respond.h"
#include "mail/accounts.h"
#include "mail/oauth.h"
#include "mail/pages.h"
#include "mail/text.h"
#include "mailsync/discover.h"
#include "mailsync/jobs.h"
#include "mailsync/module.h"

namespace mailsync {
namespace {

using core::html_escape;

// Throws when the state is missing, so the handlers can use the reference unchecked.
// render_sync_status does its own search and shows its empty page in that case.
State& state_of(gateway::Ctx& c) {
  State* st = c.app.modules.find<State>();
  if (!st) throw std::logic_error("the mail sync module's state is missing");
  return *st;
}

// A plane 1..255 (trimmed, optional "+"); absent otherwise.
std::optional<std::uint8_t> folder_value(std::string_view text) {
  auto v = base::parse_decimal<std::uint8_t>(base::trim(text));
  // 0 is no folder of its own: the jobs read it as the whole account, so here it counts as absent.
  if (!v || *v == 0) return std::nullopt;
  return v;
}

// The way back from folder_value: absent is written as 0, which is read as absent again, so the
// choice survives being passed along in a URL.
std::string plane_text(std::optional<std::uint8_t> f) { return std::to_string(f ? *f : 0); }

// A field that was not sent reads as empty, so the handlers treat missing and blank alike.
std::string form_get(const gateway::FormMap& form, const char* key) {
  auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

// The full mail settings page with the note, the address kept in the
// set-up form so the user need not type it again.
std::string setup_page(shell::App& app, const std::string& note, bool err, const std::string& address,
                       std::optional<std::uint8_t> folder) {
  mail::SettingsView v;
  v.notice = mail::PageNote{note, err};
  v.email = address;
  v.folder = folder;
  return mail::render_mail_settings(app, v);
}

// There is no third answer: an account without TLS is shown as STARTTLS, which is also how
// server_of connects it.
std::string security_text(bool tls) { return tls ? "tls" : "starttls"; }

// How the outgoing server was found, said so a guess never reads as found.
std::string smtp_line(const FoundAccount& f) {
  const mail::Account& a = f.account;
  // A host without a word on how it was found is treated as not found.
  if (a.smtp_host.empty() || f.smtp_how.empty()) return "smtp not found (set it on the account later)";
  std::string line = "smtp " + a.smtp_host + ":" + std::to_string(a.smtp_port) + " " + a.smtp_mode;
  if (f.smtp_how == "answered") return line + " \xE2\x80\x94 answered on port " + std::to_string(a.smtp_port);
  if (f.smtp_how == "guessed")
    return line + " \xE2\x80\x94 a guess: nothing answered on ports 587 or 465 of " + a.smtp_host +
           "; set the right server on the account before sending";
  // Every smtp_how other than "answered" and "guessed" ends up here, so a new kind needs its own
  // branch above.
  return line + " \xE2\x80\x94 named by the domain's settings, not tried yet";
}

// What discovery found, for the user to confirm before anything is stored
// or any server outside the ones shown hears the password.
std::string confirm_page(shell::App& app, const std::string& address, const FoundAccount& f,
                         std::optional<std::uint8_t> folder) {
  const mail::Account& a = f.account;
  std::string sends = a.address.empty() ? std::string() : "<li>sends as " + html_escape(a.address) + "</li>";
  // The form sends back the action and the address, not the servers; the found account waits in
  // the lookup slot for confirm_found. Host, login, source and address are escaped one by one, and
  // smtp_line gives plain text that is escaped here as a whole.
  return gateway::groups_head(app, "mail") + "<main class=\"panel\"><h2>found the servers for " + html_escape(address) +
         "</h2><ul class=\"found\"><li>imap " + html_escape(a.host + ":" + std::to_string(a.port) + " " +
                                                                security_text(a.tls)) +
         " \xE2\x80\x94 answered, and the password logged in" +
         (f.source.empty() ? std::string() : " (found by " + html_escape(f.source) + ")") + "</li><li>login " +
         html_escape(a.user) + "</li>" + sends + "<li>" + html_escape(smtp_line(f)) +
         "</li></ul><p class=\"note\">Nothing is stored yet. Add the account to save it and sync its mail from "
         "these servers.</p><form method=\"post\" action=\"/mail/settings/auto?folder=" + plane_text(folder) +
         "\"><input type=\"hidden\" name=\"action\" value=\"confirm\"><input type=\"hidden\" name=\"email\" value=\"" +
         html_escape(address) + "\"><button>add this account</button></form><p><a href=\"/mail/settings?folder=" +
         plane_text(folder) + "\">cancel</a></p></main></div></body>";
}

void state_route(gateway::Ctx& c) { c.json(state_json(state_of(c)), gateway::kJsonUtf8); }

void status_route(gateway::Ctx& c) { c.page(render_sync_status(c.app)); }

void sync_route(gateway::Ctx& c) {
  auto form = gateway::read_form(c.req);
  if (!form) return gateway::respond_err(c.req, 400, form.error());
  auto folder = folder_value(form_get(*form, "folder"));
  const std::string wanted = form_get(*form, "account");
  std::optional<mail::Account> chosen;
  {
    auto store = shell::lock_sound(c.app.store);
    for (auto& a : mail::accounts(*store)) {
      // The first match wins. An empty field takes the first account, otherwise the id has to
      // match exactly or the name without regard to case.
      if (wanted.empty() || a.id == wanted || base::ascii_iequals(a.name, wanted)) {
        chosen = std::move(a);
        break;
      }
    }
  }
  if (!chosen) {
    std::string loc = "/mail";
    // With folder 3 the address starts "/mail?folder=3&note=", without one "/mail?note=".
    loc += folder ? "?folder=" + plane_text(folder) + "&" : "?";
    loc += "note=" + mail::pct_encode("no account to sync \xE2\x80\x94 add one under the gear.") + "&err=1";
    return gateway::respond_redirect(c.req, loc);
  }
  // Needs both the refresh token and the client. A failed renewal is passed over here: the account
  // goes on with what is stored, and the job checks the login again and reports the failure.
  if (chosen->auth == "xoauth2" && !chosen->oauth_refresh.empty() && !chosen->oauth_client.empty()) {
    if (auto fresh = mail::refresh_oauth(c.app, *chosen)) chosen = std::move(*fresh);
  }
  spawn_sync(c.app_ref, std::move(*chosen), folder ? *folder : 0);
  // The redirect turns the POST into a GET, so the reloads of the status page don't ask for
  // another sync.
  gateway::respond_redirect(c.req, "/mail/sync/status");
}

// Asks for text on both sides of the first @ and no white space after it: "a@b" passes, "@b" and
// "a@" don't. In "a@" the @ is at 1 and the size is 2, so nothing follows it.
bool full_address(const std::string& a) {
  std::size_t at = a.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= a.size()) return false;
  return a.find_first_of(" \t\r\n\f\v", at + 1) == std::string::npos;
}

// The address in this URL is the key auto_get compares with the slot, so it has to be the same
// text that auto_post put there.
std::string wait_location(const std::string& address, std::optional<std::uint8_t> folder) {
  return "/mail/settings/auto?email=" + mail::pct_encode(address) + "&folder=" + plane_text(folder);
}

// The found account merged with a stored one for the same login, saved,
// and its first sync started.
void confirm_found(gateway::Ctx& c, const std::string& address, std::optional<std::uint8_t> folder) {
  State& st = state_of(c);
  std::optional<mail::Account> found;
  {
    // The result is taken and the slot emptied under one lock, so pressing the button twice saves
    // once; the second request gets the note below. A lookup that still runs, failed or belongs to
    // another address is left in place.
    auto slot = st.lookup.lock();
    if (*slot && (*slot)->address == address && (*slot)->result &&
        std::holds_alternative<FoundAccount>(*(*slot)->result)) {
      found = std::get<FoundAccount>(std::move(*(*slot)->result)).account;
      *slot = AutoLookup{};
    }
  }
  if (!found) return c.page(setup_page(c.app, "no lookup is running for this address \xE2\x80\x94 start one again.",
                                       true, address, folder));
  mail::Account a = std::move(*found);
  core::Status saved;
  {
    // One hold of the lock covers the search, the choice of the id and the save, so the account
    // list can't change between them.
    auto store = shell::lock_sound(c.app.store);
    for (const auto& old : mail::accounts(*store)) {
      // The same login, without regard to case, means the same account; the first one stored
      // counts.
      if (!base::ascii_iequals(old.user, a.user)) continue;
      // With the old id the save is tied to the stored account instead of a new one.
      a.id = old.id;
      // The name, the sender's name and the address from the lookup win, and the stored ones fill
      // the blanks.
      if (base::trim(a.name).empty()) a.name = old.name;
      if (a.from_name.empty()) a.from_name = old.from_name;
      // From here the stored values win even over what the lookup found: with 465 stored and 587
      // found, the account keeps 465. The IMAP host and port are not copied, so the ones just
      // found stay.
      a.reply_to = old.reply_to;
      a.signature = old.signature;
      a.auth = old.auth;
      a.token = old.token;
      a.smtp_host = old.smtp_host;
      a.smtp_port = old.smtp_port;
      a.smtp_mode = old.smtp_mode;
      a.smtp_insecure = old.smtp_insecure;
      if (a.address.empty()) a.address = old.address;
      break;
    }
    // Without a stored match the account gets a new id of 4 random bytes, written as 8 hex digits.
    if (a.id.empty()) {
      auto rnd = core::random_bytes(4);
      if (!rnd) {
        saved = rnd.take_error();
      } else {
        a.id = core::crypto::hex_encode(*rnd);
      }
    }
    // The status starts out as success, so this saves unless the random bytes failed; that error
    // is then kept for the page.
    if (saved) saved = mail::save_account(*store, a);
  }
  if (!saved)
    return c.page(setup_page(c.app,
                             "the server answered (" + a.host + ":" + std::to_string(a.port) +
                                 ") but saving the account failed: " + saved.error(),
                             true, address, folder));
  spawn_sync(c.app_ref, std::move(a), folder ? *folder : 0);
  gateway::respond_redirect(c.req, "/mail/sync/status");
}

void auto_post(gateway::Ctx& c) {
  auto form = gateway::read_form(c.req);
  if (!form) return gateway::respond_err(c.req, 400, form.error());
  // The folder comes from the query, not from the form fields, since the form's own address
  // carries it.
  auto folder = folder_value(c.q("folder"));
  const std::string address(base::trim(form_get(*form, "email")));
  // Both steps post to this address. The confirming form has no password, so it has to branch off
  // before the password is checked.
  if (form_get(*form, "action") == "confirm") return confirm_found(c, address, folder);
  std::string password = form_get(*form, "pass");
  const std::string name(base::trim(form_get(*form, "name")));
  // A blank password means the saved one: it is taken from the first account with this login.
  if (base::trim(password).empty()) {
    auto store = shell::lock_sound(c.app.store);
    for (const auto& a : mail::accounts(*store)) {
      if (!base::ascii_iequals(a.user, address)) continue;
      auto [cred, token] = mail::secret(a);
      // A token is no password to try on a server, so an account that logs in with one leaves the
      // field blank and the user is asked to type it.
      if (!token && !cred.empty()) password = cred;
      break;
    }
  }
  if (!full_address(address))
    return c.page(setup_page(c.app, "give a full email address, like you@example.org", true, address, folder));
  if (base::trim(password).empty())
    return c.page(setup_page(c.app,
                             "no saved password for this address \xE2\x80\x94 type it once and it is kept for next time",
                             true, address, folder));
  State& st = state_of(c);
  auto engine = mail_engine_binary(c.app.data_dir);
  {
    // The slot is filled before the job starts, so the page the browser is sent to finds a running
    // lookup. An earlier lookup for whatever address is replaced, also one waiting to be
    // confirmed.
    auto slot = st.lookup.lock();
    *slot = AutoLookup{address, std::nullopt};
  }
  State* stp = &st;
  // The request is over before the lookup ends, so the thread gets copies of the text and a
  // pointer to the state instead of the request's context.
  bool started = st.jobs.submit([stp, engine, address, password, name](std::stop_token) {
    deliver_lookup(*stp, address, discover_account(engine, address, password, name));
  }, "an account lookup");
  // Text in place of an account marks a failure. Without it the slot would stay without a result
  // and the waiting page would reload for ever.
  if (!started) deliver_lookup(st, address, std::string("the lookup could not start now \xE2\x80\x94 try again."));
  gateway::respond_redirect(c.req, wait_location(address, folder));
}

void auto_get(gateway::Ctx& c) {
  auto folder = folder_value(c.q("folder"));
  const std::string address = c.q("email");
  if (address.empty()) return gateway::respond_err(c.req, 400, "this page needs an address to look up");
  State& st = state_of(c);
  // What the slot holds is copied out under its lock, and the page is built after the lock is
  // gone.
  enum class Seen { none, running, failed, found } seen = Seen::none;
  std::string failure;
  FoundAccount found;
  {
    auto slot = st.lookup.lock();
    if (*slot && (*slot)->address == address) {
      auto& r = (*slot)->result;
      if (!r) {
        seen = Seen::running;
      } else if (auto* text = std::get_if<std::string>(&*r)) {
        seen = Seen::failed;
        // Copied before the slot is reset, because the text lives in it. A failure is shown once;
        // loading the page again says that no lookup is running.
        failure = *text;
        *slot = AutoLookup{};
      } else {
        // Kept in the slot until the user confirms it.
        seen = Seen::found;
        // A copy, not a move: confirm_found still needs the account in the slot.
        found = std::get<FoundAccount>(*r);
      }
    }
  }
  switch (seen) {
    case Seen::running:
      // The waiting page is given this same address to load again, so each reload comes back to
      // this check.
      return c.page(page_lookup_wait(address, wait_location(address, folder), folder));
    case Seen::found:
      return c.page(confirm_page(c.app, address, found, folder));
    case Seen::failed:
      return c.page(setup_page(c.app, failure, true, address, folder));
    case Seen::none:
      return c.page(setup_page(c.app, "no lookup is running for this address \xE2\x80\x94 start one again.", true,
                               address, folder));
  }
}

}  // namespace

std::string render_sync_status(shell::App& app) {
  State* st = app.modules.find<State>();
  std::optional<SyncJob> job;
  // The job is copied under the lock and the page built from the copy, so a running sync can go on
  // adding lines meanwhile.
  if (st) job = *st->job.lock();
  std::string h = gateway::groups_head(app, "mail");
  h += "<style>.steps{margin:.2rem 0 .8rem;padding-left:1.1rem}.steps li{margin:.15rem 0;color:var(--dim)}</style>";
  if (!job) {
    // This page has no reload script, as nothing is under way that could change it.
    return h + "<h1>sync</h1><p class=\"note\">no sync has run in this session yet \xE2\x80\x94 press the sync arrow on the "
               "mail page.</p>";
  }
  h += "<h1>" + html_escape(job->label) + "</h1><ol class=\"steps\">";
  for (const auto& line : job->progress) h += "<li>\xE2\x9C\x93 " + html_escape(line) + "</li>";
  h += "</ol>";
  // Without a result the page loads itself again every 1.2 seconds, and the first load that finds
  // one takes the path below.
  if (!job->result) {
    return h + "<p class=\"note\">working\xE2\x80\xA6 this page refreshes by itself.</p>"
               "<script>setTimeout(()=>location.reload(),1200)</script>";
  }
  // A failure reaches the mail page flagged, so it reads as one there too.
  std::string link = "/mail?folder=" + std::to_string(job->folder) + "&note=" + mail::pct_encode(*job->result) +
                     (job->failed ? "&err=1" : "");
  // The link appears twice: escaped in the attribute, where its "&" would otherwise start an
  // entity, and as it is in the script, which opens the mailbox after 0.9 seconds.
  h += std::string("\n<p class=\"") + (job->failed ? "syncnote serr" : "syncnote") + "\">" + html_escape(*job->result) +
       "</p><p><a class=\"minibtn\" href=\"" + html_escape(link) + "\">open the mailbox</a></p><script>setTimeout(()=>{location='" +
       link + "'},900)</script>";
  return h;
}

// Reloads by a meta tag every 3 seconds, without a script, and stops when the address in refresh
// answers with another page.
std::string page_lookup_wait(const std::string& address, const std::string& refresh,
                             std::optional<std::uint8_t> folder) {
  // The frame's colours, so the page follows the light or dark scheme.
  return gateway::doc_head("looking up the mailbox") + "<meta http-equiv=\"refresh\" content=\"3;url=" +
         html_escape(refresh) +
         "\"><style>.app{max-width:46rem;padding:2.4rem 1.4rem}h1{font-size:1.25rem;font-weight:600;margin:0 0 .9rem}"
         ".note{background:var(--panel);border:1px solid var(--line);border-radius:10px;padding:1rem 1.1rem;"
         "color:var(--dim);line-height:1.6;margin:0 0 1rem}</style><body><div class=\"app\">"
         "<h1>looking up the server for this mailbox\xE2\x80\xA6</h1>"
         "<p class=\"note\">Checking <b>" +
         html_escape(address) +
         "</b>. This reads the domain's published settings and then probes the usual hosts; it can take up to a "
         "minute.</p><p><a href=\"" +
         html_escape("/mail/settings?folder=" + plane_text(folder)) + "\">cancel</a></p></div></body></html>";
}

// The same address serves both halves of the lookup: GET shows how it stands, POST starts or
// confirms it. Starting a sync is a POST as well, so following a link does not set one off.
void register_routes(gateway::Routes& routes) {
  routes.get("/mail/sync/state", state_route);
  routes.get("/mail/sync/status", status_route);
  routes.post("/mail/sync", sync_route);
  routes.get("/mail/settings/auto", auto_get);
  routes.post("/mail/settings/auto", auto_post);
}

}  // namespace mailsync
