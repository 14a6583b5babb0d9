// GET /relay and POST /relay/settings: where this program's relay is set
// and how to run one.
#include <string>

#include "core/util.h"
#include "gateway/frame.h"
#include "gateway/gateway.h"
#include "gateway/readers.h"
#include "relay_client/module.h"
#include "shell/settings.h"
#include "base/utf8.h"

namespace relay_client {
namespace {

using core::html_escape;

// Two neutral example relays: this build uses no relay until one is set.
constexpr const char* kPublicRelay = "relay.example.org:80/relay";
// Both examples are only text on the page: joined with a comma, they become the field's
// placeholder and the --reach sample in step 3. Nothing here connects to either.
constexpr const char* kExampleRelay = "relay.example.net:80/relay";

// The frame's colours, so hints and command samples read in either scheme.
constexpr const char* kHint = "<p style=\"color:var(--faint);font-size:.85rem\">";
// The matching end tag is added by pre(). kHint also leaves its paragraph open, so the string
// appended after each use has to close it with </p>.
constexpr const char* kPre =
    "<pre style=\"background:var(--log);border:1px solid var(--line);border-radius:10px;padding:.8rem;"
    "overflow-x:auto;font-size:.82rem\">";

// Only the sample is escaped, as kPre is markup already. The samples can therefore hold quotes and
// line breaks as plain text.
std::string pre(const std::string& text) { return kPre + html_escape(text) + "</pre>"; }

// Reads the form, stores the address, then answers with the same help page and a note on what was
// done. Either failure returns early, so a note is shown only when write_settings succeeded.
void settings_post(gateway::Ctx& c) {
  auto form = gateway::read_form(c.req);
  // The form is dereferenced right below, so a failed read has to end the request here.
  if (!form) return gateway::refuse_read(c.req, form.error());
  auto it = form->find("reach");
  // A missing field and a blank one are handled alike: both give an empty reach. The result is
  // copied into a string of its own while the temporary passed to trim_unicode is still alive.
  const std::string reach(base::trim_unicode(it == form->end() ? std::string() : it->second));
  // An empty reach is passed as nullopt, which clears the setting, rather than as an address of no
  // characters. A field of three spaces trims to nothing and so clears it too.
  auto st = shell::write_settings(c.app.data_dir, reach.empty() ? std::nullopt : std::optional<std::string>(reach));
  if (!st) return c.refuse(500, "saving the relay settings: " + st.error());
  // The running program keeps its relay until the next start.
  c.page(render_relay_help(c.app, reach.empty()
                                      ? "relay settings cleared \xE2\x80\x94 the app will reach no relay until you set one"
                                      : "saved \xE2\x80\x94 restart TOVU Zedazur and it will use this relay"));
}

}  // namespace

// Builds the page from top to bottom in one string. The form shows app.reach, which settings_post
// does not assign, so after a save it is the note that tells the user what happened.
std::string render_relay_help(shell::App& app, const std::optional<std::string>& note) {
  const std::string two = std::string(kPublicRelay) + ", " + kExampleRelay;
  std::string p = gateway::groups_head(app, "relay");
  p += "<div class=\"panel\"><h2>run your own relay</h2>";
  p += "<p class=\"note\">A relay is a blind broker: it connects sealed circuits between handles and holds sealed "
       "mail for people who are away. It is this same program, with nothing to install or administer, and it keeps "
       "no accounts, no user list and no message table.</p>";
  if (note) p += "<p class=\"ok\">" + html_escape(*note) + "</p>";
  p += kHint;
  p += "Two different things are set here. The relay you use is this form: an address saved next to the program. "
       "Running a relay is a terminal command (step 1) that starts a second instance in relay mode on the machine "
       "that carries it. The program never takes a command pasted into a field.</p>";
  p += "<h3>Set your relay here (the easy way)</h3>";
  // Both values stand inside quoted attributes, so they are escaped before they are joined in.
  // With no relay set the value is empty and the browser shows the placeholder instead. The action
  // has to match the POST route in register_routes.
  p += "<form method=\"post\" action=\"/relay/settings\"><label for=\"reach\">relay addresses, comma separated"
       "</label><br><input name=\"reach\" id=\"reach\" style=\"width:34rem;max-width:100%\" value=\"" +
       html_escape(app.reach.value_or("")) + "\" placeholder=\"" + html_escape(two) +
       "\"> <button type=\"submit\">save relay settings</button></form>";
  p += kHint;
  p += "Saved in <code>" + html_escape(shell::join_path(app.data_dir, "settings.json")) +
       "</code>. The addresses are used from the next start, so restart the program after saving. A relay address "
       "is the host, the port, then the path its WebSocket was published at. No relay is used until one is set here "
       "or given with <code>--reach</code>. A blank field means no relay, while direct addresses typed in a message "
       "still work.</p>";
  p += kHint;
  p += "The <code>--reach</code> text below is a command-line option for starting the program from a terminal or a "
       "launcher command: the same thing as the form.</p>";
  p += "<h3>1. Start a relay (a terminal command on the host)</h3>";
  p += kHint;
  p += "Typed on the machine that hosts the relay, or used as a service's start line \xE2\x80\x94 not pasted into "
       "the program.</p>";
  p += pre("tovu-zedazur --relay 127.0.0.1:9444 --relay-store ~/tovu-mailbox");
  p += kHint;
  p += "The relay store is where sealed envelopes for offline people wait: 7 days by default, 30 at most.</p>";
  p += "<h3>2. Put it on the internet</h3>";
  p += kHint;
  p += "Keep the relay on loopback and let a web server carry the WebSocket:</p>";
  // The port is the one the relay listens on in step 1. A WebSocket starts as an HTTP/1.1 upgrade
  // and nginx does not forward those headers by itself, so the sample sets them. The long timeouts
  // keep quiet connections open past nginx's default of a minute.
  p += pre("location /relay {\n  proxy_pass http://127.0.0.1:9444;\n  proxy_http_version 1.1;\n"
           "  proxy_set_header Upgrade $http_upgrade;\n  proxy_set_header Connection \"upgrade\";\n"
           "  proxy_set_header Host $host;\n  proxy_read_timeout 3600s;\n  proxy_send_timeout 3600s;\n}");
  p += kHint;
  p += "The program speaks plain ws on port 80; TLS termination serves browsers and clients that can use wss. A "
       "browser that opens the relay gets a short page saying there is no web page here.</p>";
  p += "<h3>3. Point your app at it</h3>";
  // The quotes are needed because the list has a space after its comma: without them a shell would
  // pass the second address as a separate argument.
  p += pre("tovu-zedazur --reach \"" + two + "\"");
  p += kHint;
  p += "<code>--reach</code> is the client-side twin of the form. The first address is where your handle "
       "registers and receives; the binding is published to every relay of the list and names the first as home, "
       "so people who share any of those relays are sent to your home relay, and sealed mail lands in its "
       "store.</p>";
  p += "<h3>4. Keep it running</h3>";
  // The store path is written in full here, since systemd does not expand ~ as the shell does in
  // step 1.
  p += pre("[Unit]\nDescription=TOVU relay\nAfter=network-online.target\n\n[Service]\n"
           "ExecStart=/usr/local/bin/tovu-zedazur --relay 127.0.0.1:9444 --relay-store /var/lib/tovu-mailbox\n"
           "Restart=always\n\n[Install]\nWantedBy=multi-user.target");
  p += kHint;
  p += "Two relays on one machine need distinct <code>--store</code> directories (one store, one writer). The relay "
       "allows one address 120 operations, refilled twice a second, and its log names each refusal. It keeps only "
       "sealed envelopes, deleted on delivery or expiry.</p>";
  p += "</div>";
  return p;
}

// The plain GET passes no note, so the confirmation line appears only in the answer to a POST.
void register_routes(gateway::Routes& routes) {
  routes.get("/relay", [](gateway::Ctx& c) { c.page(render_relay_help(c.app, std::nullopt)); });
  routes.post("/relay/settings", settings_post);
}

}  // namespace relay_client
