// The mail settings page: sealed relay, set-up from an address, the
// accounts with their controls, the account form, retention and spam.
#include <cstdio>

#include "base/ascii.h"
#include "mail/accounts.h"
#include "mail/pages.h"
#include "mail/predicates.h"
#include "mail/relay.h"
#include "mail/retention.h"
#include "mail/text.h"
#include "page_util.h"
#include "shell/locked.h"
#include "sorvaline/engine_docs.h"
#include "sorvaline/spam/store.h"

namespace mail {
namespace {

using pages::blank;
using pages::esc;

std::string trimmed(std::string_view s) { return std::string(base::trim_unicode(s)); }

// Escapes the value alone; name must be a fixed word that needs no escaping.
std::string hidden(const char* name, const std::string& value) {
  return std::string("<input type=\"hidden\" name=\"") + name + "\" value=\"" + esc(value) + "\">";
}

// The !important on .chk is needed because ".formgrid label" is the more specific selector and
// would otherwise stack a checkbox above its label.
const char* kSettingsStyle =
    "<style>.settingswrap{max-width:46rem;margin:0 auto;width:100%;display:flex;flex-direction:column;gap:10px}"
    ".acct{display:grid;grid-template-columns:1fr auto;gap:.4rem;padding:.5rem 0;border-bottom:1px solid var(--line)}"
    ".acct:last-child{border-bottom:none}.acct .nm{font-weight:600}.acct .meta{font-size:.8rem;color:var(--dim)}"
    ".acct .acts{display:flex;gap:.35rem;align-items:center}.acct form{margin:0}"
    ".minibtn{display:inline-block;font-size:.78rem;padding:.2rem .55rem;border:1px solid var(--faint);"
    "border-radius:8px;background:transparent;color:var(--ink);text-decoration:none;cursor:pointer}"
    ".minibtn.danger:hover{color:#fff;background:#b3261e;border-color:#b3261e}"
    ".formgrid{display:grid;grid-template-columns:repeat(auto-fit,minmax(11rem,1fr));gap:.5rem}"
    ".formgrid label{display:flex;flex-direction:column;font-size:.8rem;color:var(--dim);gap:.2rem}"
    ".chk{flex-direction:row!important;align-items:center}.errnote{color:var(--warn);font-weight:600}"
    ".hint{font-size:.78rem;color:var(--dim)}</style>";

// Posts to its own route, apart from the account form's save. After a failed or finished search
// the caller can hand the address back through v.email; the password input has no value and must
// be typed again.
std::string auto_section(const SettingsView& v, const std::string& fq) {
  return "<div class=\"panel\"><h2>set up from an address</h2><p class=\"note\">Give the address and its password. "
         "The engine reads the domain's published autoconfig, then probes the usual host names, and checks the "
         "answer with a real login. Nothing is stored until you confirm it in the form below.</p><p class=\"note\">"
         "Big providers will not accept a normal account password over IMAP: Gmail and Yahoo need an <b>App "
         "Password</b> (created in their account security settings), Outlook/Microsoft 365 needs OAuth \xE2\x80\x94 "
         "turn on the OAuth toggle and paste an access token. Self-hosted mailboxes usually take the plain "
         "password.</p><form method=\"post\" action=\"/mail/settings/auto" +
         fq + "\"><div class=\"formgrid\"><label>email address<input name=\"email\" type=\"email\" required value=\"" +
         esc(v.email.value_or("")) +
         "\" placeholder=\"you@example.org\"></label><label>password<input name=\"pass\" type=\"password\" required "
         "autocomplete=\"current-password\" placeholder=\"the mailbox password\"></label><label>name (optional)"
         "<input name=\"name\" maxlength=\"40\" placeholder=\"work\"></label></div><p><button type=\"submit\">find my "
         "settings</button></p></form><p class=\"hint\">Checked in Thunderbird's order: <code>autoconfig.&lt;domain"
         "&gt;</code>, the domain's well-known file, the MX host's file, Mozilla's ISPDB, then login probes of "
         "<code>imap.&lt;domain&gt;</code> and <code>mail.&lt;domain&gt;</code> on 993 and 143.</p></div>";
}

// What the page says of an account whose login is not an address and
// that has no sending address: mail from it would carry a broken From.
std::string address_ask(const Account& a, const char* where) {
  // Returns HTML with the login already escaped, so callers insert it without another esc. The
  // where text is inserted as is, and the callers add the full stop.
  return "its login " + esc(trimmed(a.user)) + " is not an email address: give its <b>sending address</b> (the From "
         "of your mail, like you@example.org) " + where + ", or it cannot send mail";
}

// Both the account's row and the account form use this test, so the two warnings follow one rule.
bool needs_address(const Account& a) { return !sendable_address(sending_address(a)); }

// Takes the folder in two forms: fq is the ready query for a form's action, while folder itself
// feeds the sync form's hidden field and the edit link.
std::string account_row(const Account& a, std::optional<std::uint8_t> folder, const std::string& fq) {
  std::string title = account_label(a);
  if (!blank(a.name) && !base::ascii_iequals(a.name, trimmed(a.user))) title += " \xC2\xB7 stored as " + a.name;
  std::string h = "<div class=\"acct\"><div><div class=\"nm\">" + esc(title) + "</div>";
  // The line is joined as plain text and escaped once as a whole. An auth value other than xoauth2
  // is shown as password.
  h += "<div class=\"meta\">" + esc(a.host + ":" + std::to_string(a.port) + " \xC2\xB7 " + a.user + " \xC2\xB7 " +
                                    (a.auth == "xoauth2" ? "XOAUTH2" : "password") + " \xC2\xB7 TLS " +
                                    (a.tls ? "on" : "off")) +
       "</div>";
  // A blank SMTP host shows the IMAP host in its place: host mail.example.org with port 587 and
  // mode starttls reads "smtp mail.example.org:587 starttls".
  h += "<div class=\"meta\">" +
       esc("smtp " + (blank(a.smtp_host) ? a.host : a.smtp_host) + ":" + std::to_string(a.smtp_port) + " " +
           a.smtp_mode + (a.smtp_insecure ? " (no cert check)" : "")) +
       "</div>";
  // Unlike the two lines above, extra is built as HTML, so user text must be escaped before it
  // goes to add. The separator is put in front of each item but the first, and with no items the
  // line is left out.
  std::string extra;
  auto add = [&](const std::string& item) { extra += (extra.empty() ? "" : " \xC2\xB7 ") + item; };
  if (!blank(a.from_name)) add("from &quot;" + esc(trimmed(a.from_name)) + "&quot;");
  if (!blank(a.address)) add("sends as " + esc(trimmed(a.address)));
  if (!blank(a.reply_to)) add("reply-to " + esc(trimmed(a.reply_to)));
  // Says that a signature exists without showing its text.
  if (!blank(a.signature)) add("signature set");
  if (!extra.empty()) h += "<div class=\"meta\">" + extra + "</div>";
  if (needs_address(a)) h += "<div class=\"errnote addrask\">" + address_ask(a, "with edit") + ".</div>";
  // Without a folder the form posts 0, the value folder_of in the routes also counts as absent.
  h += "</div><div class=\"acts\"><form method=\"post\" action=\"/mail/sync\">" + hidden("account", a.id) +
       hidden("folder", std::to_string(folder.value_or(0))) +
       "<button class=\"minibtn\" title=\"sync this account now\">sync</button></form>";
  // The id is percent-encoded for the URL and then escaped for the attribute. The query is already
  // open at "?edit=", so the folder has to follow as folder_param with "&", not as fq with "?".
  h += "<a class=\"minibtn\" href=\"/mail/settings?edit=" + esc(pct_encode(a.id)) + esc(pages::folder_param(folder)) +
       "\">edit</a>";
  // Cancelling the dialog makes onsubmit return false, which stops the post. The doubled
  // backslashes leave \n for the script to read; a real line break inside its quoted string would
  // be a syntax error.
  h += "<form method=\"post\" action=\"/mail/settings" + fq +
       "\" onsubmit=\"return confirm('Remove this account and every message, folder and draft it stored here?\\n\\n"
       "The mailbox on the server is not touched; adding the account again shows only what the server still "
       "holds.')\">" +
       hidden("action", "delete") + hidden("id", a.id) + "<button class=\"minibtn danger\">remove</button></form>";
  return h + "</div></div>";
}

// Only value is escaped. label and extra go in as markup, and extra must start with a space
// because it directly follows the closing quote of value.
std::string input(const char* label, const char* name, const std::string& value, const std::string& extra) {
  return std::string("<label>") + label + "<input name=\"" + name + "\" value=\"" + esc(value) + "\"" + extra +
         "></label>";
}

// Pass an id only where a script has to find the box. An unticked box posts nothing, so its
// absence from the form means off.
std::string check(const char* label, const char* name, bool on, const char* id = nullptr) {
  return std::string("<label class=\"chk\"><input type=\"checkbox\" name=\"") + name + "\"" +
         (id ? std::string(" id=\"") + id + "\"" : std::string()) + (on ? " checked" : "") + "> " + label +
         "</label>";
}

// A word for a POSIX shell: in single quotes, each quote written '\''.
std::string shell_word(const std::string& w) {
  // A single-quoted shell string cannot hold a quote, so each one closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : w) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The engine program's sync of the account over this very store, as a
// shell runs it: with the number of messages the app keeps per folder, so
// running it prunes nothing the app would keep (its own default is 50).
std::string standalone_command(const std::string& data_dir, const std::string& account, std::uint64_t keep) {
  // The command names the key file and lets the shell read it when run, so the key's content is
  // not on the page. A keep of 0 means the sync window, written as --limit 50; a keep of 200 gives
  // --limit 200.
  return "SORVALINE_KEY_HEX=$(cat " + shell_word(shell::join_path(data_dir, "id.key")) + ") sorvaline --store " +
         shell_word(shell::join_path(data_dir, "store.img")) + " --account " + shell_word(account) + " --limit " +
         std::to_string(keep == 0 ? 50 : keep);
}

// fa is the account to show: one the caller passed in v.account, a stored one picked by v.edit, or
// none for an empty add form. command is plain text and is escaped here.
std::string account_form(const SettingsView& v, const std::optional<Account>& fa, const std::string& fq,
                         const std::string& command) {
  // Filled-in fields alone do not make this an edit. An account handed back without an id keeps
  // the add form and its values.
  const bool editing = fa && !fa->id.empty();
  // With no account the text fields come from a default Account, but ports, TLS and SMTP security
  // test fa instead, so a new form starts with 993, TLS on, 587 and starttls.
  const Account a = fa.value_or(Account{});
  // True when the caller supplied the account, false when it was looked up by v.edit. The two
  // token inputs are filled only in the first case, so opening a stored account for editing leaves
  // them blank.
  const bool given = v.account.has_value();
  std::string h = std::string("<div class=\"panel\"><h2>") + (editing ? "edit account" : "add an account") +
                  "</h2><form method=\"post\" action=\"/mail/settings" + fq + "\">" + hidden("action", "save");
  if (editing) h += hidden("id", a.id);
  h += "<div class=\"formgrid\">";
  h += input("name", "name", a.name, " maxlength=\"40\" placeholder=\"work\"");
  h += input("IMAP host", "host", a.host, " required placeholder=\"imap.example.org\"");
  h += input("port", "port", fa ? std::to_string(a.port) : "993", " type=\"number\" min=\"1\" max=\"65535\"");
  h += input("user", "user", a.user, " required placeholder=\"you@example.org\"");
  // The password is put back into the page only when the caller sets keep_pass; otherwise the
  // input is empty, and when editing its placeholder says that blank keeps the stored one.
  h += input("password", "pass", v.keep_pass ? a.pass : std::string(),
             std::string(" type=\"password\" autocomplete=\"new-password\" placeholder=\"") +
                 (editing ? "leave blank to keep the stored password" : "the mailbox password") + "\"");
  h += check("TLS (encrypt the sync)", "tls", fa ? a.tls : true);
  // kOAuthScript finds this box by the id oauthtgl and the block below by oauthbox; rename either
  // one in both places or the script does nothing. Without scripts the OAuth inputs simply stay
  // visible.
  h += check("enable OAuth (XOAUTH2) sign-in", "oauth", a.auth == "xoauth2", "oauthtgl");
  h += "<div id=\"oauthbox\" class=\"formgrid\" style=\"grid-column:1/-1\">";
  h += input("access token", "token", given ? a.token : std::string(),
             " type=\"password\" autocomplete=\"off\" placeholder=\"the bearer token; blank = keep the stored one\"");
  h += input("OAuth client id", "oauth_client", a.oauth_client,
             " maxlength=\"200\" placeholder=\"app (client) id, needed to refresh tokens\"");
  h += input("OAuth refresh token", "oauth_refresh", given ? a.oauth_refresh : std::string(),
             " type=\"password\" autocomplete=\"off\" placeholder=\"blank = keep the stored one; lets the app renew "
             "the token\"");
  h += input("token endpoint", "oauth_endpoint", a.oauth_endpoint, " placeholder=\"blank = Microsoft consumers endpoint\"");
  h += "</div>";
  h += input("SMTP host", "smtp_host", a.smtp_host, " placeholder=\"blank = the IMAP host\"");
  h += input("SMTP port", "smtp_port", fa ? std::to_string(a.smtp_port) : "587",
             " type=\"number\" min=\"1\" max=\"65535\"");
  // Falls back to starttls to match the 587 shown as the port of a new account.
  const std::string mode = fa ? a.smtp_mode : "starttls";
  h += "<label>SMTP security<select name=\"smtp_mode\">";
  // Naming std::pair in the first entry settles the element type for the two bare braces after it.
  // mode is a std::string, so the comparison is by content, not by pointer.
  for (auto [m, label] : {std::pair{"starttls", "STARTTLS (587)"}, {"ssl", "SSL (465)"}, {"none", "none (25)"}})
    h += std::string("<option value=\"") + m + "\"" + (mode == m ? " selected" : "") + ">" + label + "</option>";
  h += "</select></label>";
  h += check("no SMTP certificate check (test boxes only)", "smtp_insecure", a.smtp_insecure);
  // An empty add form has no login to judge yet, so the warning waits until there is an account.
  // It then marks the field invalid and moves the focus there.
  const bool ask = fa && needs_address(a);
  h += input("sending address", "address", a.address,
             std::string(" type=\"email\" placeholder=\"blank = the user above, when it is an email address\"") +
                 (ask ? " aria-invalid=\"true\" autofocus" : ""));
  if (ask) h += "<p class=\"errnote\" style=\"grid-column:1/-1\">" + address_ask(a, "in the field above") + ".</p>";
  h += input("display name", "from_name", a.from_name,
             " maxlength=\"60\" placeholder=\"what recipients see, e.g. TOVU Support\"");
  h += input("reply-to", "reply_to", a.reply_to, " placeholder=\"blank = replies come to the From address\"");
  // The signature stands between the textarea's tags rather than in a value attribute, and is
  // escaped so that a tag typed in it cannot end the field.
  h += "</div><label style=\"display:block;margin-top:.45rem\">signature (plain text, added to new mail)<textarea "
       "name=\"signature\" rows=\"3\" style=\"width:100%\" placeholder=\"left blank so long\">" +
       esc(a.signature) + "</textarea></label>";
  h += std::string("<p><button type=\"submit\">") + (editing ? "save changes" : "add account") + "</button>";
  if (editing) h += " <a class=\"minibtn\" href=\"/mail/settings" + fq + "\">cancel</a>";
  // The command needs escaping even with harmless names, because its placeholder <name> would
  // otherwise be read as a tag.
  h += "</p></form><p class=\"hint\">Sync runs in-process: the app links the engine library, so the <b>sync</b> "
       "button on an account (or the \xE2\x86\xBB by the folder name) reads this store itself. The standalone "
       "equivalent, run while the app is closed, is <code>" + esc(command) + "</code>. The "
       "password stays sealed in the store; leave it blank above to keep the stored one.</p></div>";
  return h;
}

// Fixed to two places to fit the number input's step of 0.05: 0.5 becomes "0.50". snprintf cuts
// off what would not fit in buf instead of writing past it.
std::string two_decimals(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Builds the blocked list and the learning line first, then places both in the panel. Settings and
// model are read by the caller, so no store access happens here.
std::string spam_section(const sorvaline::sync::SpamSettings& s, const sorvaline::spam::Model& model,
                         const std::string& fq) {
  std::string list;
  // Each sender gets a small form of its own, so one button press posts just that address.
  for (const auto& addr : s.blocked) {
    list += "<div class=\"recl\"><span class=\"mono\">" + esc(addr) + "</span><form method=\"post\" "
            "action=\"/mail/settings" + fq + "\" style=\"display:inline\">" + hidden("action", "unblock") +
            hidden("addr", addr) +
            "<button class=\"minibtn\" title=\"stop treating this sender as junk\">unblock</button></form></div>";
  }
  // Replaces the empty list with a sentence, so the heading below is not left with nothing under
  // it.
  if (s.blocked.empty()) list = "<p class=\"empty\">no blocked senders \xE2\x80\x94 block one from the message reader.</p>";
  const auto& t = model.trained;
  // The noun follows the two counts together: 1 blocked and 0 allowed gives "message", 2 and 1
  // gives "messages". The cast makes the addition 64-bit, so two large counts do not wrap in a
  // narrower type.
  const std::string line = "the local model has learned from " + std::to_string(t.spam) + " blocked and " +
                           std::to_string(t.good) + " allowed message" +
                           (std::uint64_t(t.spam) + t.good == 1 ? "" : "s") + "; it starts filing on its own once "
                           "both reach " + std::to_string(model.min) + ".";
  return "<div class=\"panel\"><h2>spam</h2><p class=\"note\">Blocking a sender is the lever: its mail files in the "
         "local Junk folder (on the next sync, and at once for messages already stored). Allowing a sender keeps it "
         "out of Junk even when the server disagrees. The filter is local \xE2\x80\x94 nothing leaves this "
         "machine.</p><p class=\"note\">" +
         esc(line) + "</p><form method=\"post\" action=\"/mail/settings" + fq + "\">" + hidden("action", "spam") +
         "<label>junk threshold (lower files more) <input name=\"threshold\" type=\"number\" step=\"0.05\" "
         "min=\"0.30\" max=\"0.99\" value=\"" +
         two_decimals(s.threshold) + "\"></label> <button type=\"submit\">save spam settings</button></form>"
         "<h3 class=\"subh\">blocked senders</h3>" + list + "</div>";
}

// Shows the OAuth inputs only while the OAuth box is ticked.
const char* kOAuthScript =
    "<script>(function(){var t=document.getElementById('oauthtgl'),b=document.getElementById('oauthbox');"
    "if(!t||!b)return;function f(){b.style.display=t.checked?'':'none';}f();t.addEventListener('change',f);})();"
    "</script>";

// Where an account's secrets go, as the sealed relay's state has it: the
// switch sends the address and password to the sealing service, so while
// it is on they are not only in this store and at the mail servers.
std::string accounts_note(const std::vector<Account>& accts, const relay::KeyMap& keys) {
  // Names are escaped as they are joined, since the note is returned as HTML. Two accounts with
  // the relay on read as "work, home".
  std::string sealed;
  for (const auto& a : accts) {
    if (relay::is_on(keys, a.id)) sealed += (sealed.empty() ? "" : ", ") + esc(a.name);
  }
  // This sentence is left open on purpose: the relay clause may follow, and the text after it
  // supplies the ending. Keep the three parts in this order.
  std::string n =
      "Each account is one mailbox this app syncs into the sealed store. Host, user and password stay in this store "
      "and go only to the account's own mail servers";
  if (!sealed.empty()) {
    n += ", and, while its sealed relay is on (" + sealed + "), to the sealing service at " +
         esc(relay::service_host());
  }
  n += " \xE2\x80\x94 the sync tool opens the same store, so there is nothing to copy around. Remote content in a "
       "message is loaded only when you ask for it, whatever an account is called.";
  return n;
}

}  // namespace

// Reads what the page needs into local copies, settles which account the form shows, then writes
// the sections from top to bottom. Each read holds the store lock for its own block only, and none
// is held while HTML is built.
std::string render_mail_settings(shell::App& app, const SettingsView& v) {
  std::vector<Account> accts;
  {
    auto store = shell::lock_sound(app.store);
    accts = accounts(*store);
  }
  relay::KeyMap relay_keys;
  {
    auto store = shell::lock_sound(app.store);
    relay_keys = relay::load(*store);
  }
  std::uint64_t keep = kDefaultKeep;
  {
    auto store = shell::lock_sound(app.store);
    keep = retention_keep(*store);
  }
  sorvaline::sync::SpamSettings spam;
  {
    auto store = shell::lock_sound(app.store);
    spam = sorvaline::sync::spam_settings(*store);
  }
  sorvaline::spam::Model model;
  {
    auto store = shell::lock_sound(app.store);
    model = sorvaline::spam::load(*store);
  }
  // An account passed by the caller wins over v.edit, so values just entered are not replaced by
  // the stored ones. An edit id that matches no account leaves fa empty, and the form adds a new
  // one.
  std::optional<Account> fa = v.account;
  if (!fa && v.edit) {
    for (const auto& a : accts)
      if (a.id == *v.edit) {
        fa = a;
        break;
      }
  }
  const std::string fq = pages::folder_query(v.folder);
  std::string h = gateway::groups_head(app, "mail");
  h += kSettingsStyle;
  h += "<div class=\"settingswrap\"><p><a href=\"/mail" + fq + "\">\xE2\x86\x90 back to mail</a></p>";
  h += pages::note_box(v.notice, "p");
  // This section is given the app rather than the copies above, so it is called after the last
  // lock block has closed.
  h += relay::settings_section(app);
  h += auto_section(v, fq);
  h += "<div class=\"panel\"><h1>mail accounts</h1><p class=\"note\">" + accounts_note(accts, relay_keys) + "</p>";
  if (accts.empty()) h += "<p class=\"note\">No accounts yet \xE2\x80\x94 add the first one below.</p>";
  for (const auto& a : accts) h += account_row(a, v.folder, fq);
  h += "</div>";
  // The command names the account in the form, else the sole stored account. With none or several
  // to choose from it shows the placeholder <name>.
  const std::string account = fa ? fa->name : accts.size() == 1 ? accts.front().name : std::string("<name>");
  h += account_form(v, fa, fq, standalone_command(app.data_dir, account, keep));
  // The field accepts 0 as a real setting, the sync window; standalone_command turns that same 0
  // into 50.
  h += "<div class=\"panel\"><h2>retention</h2><p class=\"note\">The store keeps the newest messages of each server "
       "folder and drops the rest on the next sync. Local folders (Sent, Junk, Imported, Newsletters) are never "
       "pruned \xE2\x80\x94 only what the server sent again is replaced.</p><form method=\"post\" "
       "action=\"/mail/settings" + fq + "\">" + hidden("action", "retention") +
       "<label>keep the newest <input name=\"keep_max\" type=\"number\" min=\"0\" max=\"10000\" value=\"" +
       std::to_string(keep) + "\"></label> messages per folder (0 = use the sync window) <button "
       "type=\"submit\">save retention</button></form></div>";
  h += spam_section(spam, model, fq);
  // The script looks up its elements as soon as it is parsed, so it has to come after the account
  // form.
  h += kOAuthScript;
  h += "</div></div></body></html>";
  return h;
}

}  // namespace mail
