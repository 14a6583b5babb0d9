/*
 * Serves the pages and endpoints for composing a message, sending a file, looking up a peer and
 * fetching a stored record's body. register_routes ties the paths to the handlers and gives those
 * that need it the Messaging module. Both sending handlers follow one path: read the form, check
 * its fields, settle the recipient's key with resolve_pin_for_send, send, then render the outcome
 * as a page. A blank peer is accepted only when a home relay is set. The locks on peers and on the
 * store are held just long enough to copy data out, not during relay calls or replies.
 */
#include "messaging/routes.h"

#include <nlohmann/json.hpp>

#include "core/crypto/bytes.h"
#include "core/json.h"
#include "core/util.h"
#include "gateway/frame.h"
#include "gateway/readers.h"
#include "messaging/handle.h"
#include "messaging/receipts.h"
#include "messaging/send.h"
#include "sorvaline/text.h"
#include "transport/push.h"

namespace messaging {
namespace {

namespace cc = core::crypto;
using core::html_escape;
using gateway::Ctx;
using nlohmann::json;
using sorvaline::text::trim;

using gateway::form_field;

bool blank(const std::string& s) { return trim(s).empty(); }

// Shown wherever a key was taken from the relay and not supplied by the user: on the delivered
// page and in the /peers answer.
constexpr const char* kLookupNote =
    "the key came from the relay's rendezvous record \xE2\x80\x94 first contact; verify the fingerprint out of band";

// The chat form's prefilled peer: no choice of the user's, so with a home
// relay set it means "through the relay".
constexpr const char* kFormPeer = "127.0.0.1:9443";

// What the user can do about a send that found no relay to ask.
std::string no_relay_advice(const std::string& to, const std::string& peer, bool home) {
  const std::string who(trim(to));
  // The text opens with a space and a dash because compose_post appends it straight to the
  // resolver's error.
  std::string s = " \xE2\x80\x94 paste " + who + "'s key into the pin field to send straight to " +
                  std::string(trim(peer));
  s += home ? ", or leave the peer blank to look " + who + " up at your relay"
            : ", or give a relay address (host:port/path) as the peer";
  return s;
}

// The message left but no answer came: it may arrive, so the page offers
// to send the very same message again, which the receiver keeps once.
std::string unknown_outcome_page(const std::string& to, const std::string& peer, const std::string& pin,
                                 const std::string& text, const std::string& id, const core::Error& e) {
  // Values come from the submitted form and are escaped for use inside a quoted attribute; the
  // names are literals from this function and are not.
  auto hidden = [](const char* name, const std::string& v) {
    return "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + html_escape(v) + "\">";
  };
  std::string p = "<!doctype html><meta charset=utf-8><title>outcome unknown</title><script>" +
                  std::string(gateway::theme_script()) + "</script><style>" + gateway::theme_css() +
                  "</style><body style=\"font-family:system-ui,sans-serif;background:var(--bg);color:var(--ink);"
                  "max-width:40rem;margin:3rem auto\"><h1>outcome unknown</h1>";
  p += "<p>" + html_escape(failure_note(e)) + "</p>";
  // The id travels with the other fields, so compose_post reuses it and the second try carries the
  // same identity. Without it a new id would be made, and the receiver could not tell the copy
  // from a new message.
  p += "<form method=\"post\" action=\"/compose\">" + hidden("to", to) + hidden("peer", peer) + hidden("pin", pin) +
       hidden("text", text) + hidden("id", id) + "<button type=\"submit\">send the same message again</button></form>";
  p += "<p><a href=\"/\">chat</a> \xC2\xB7 <a href=\"/inbox\">inbox</a></p></body>";
  return p;
}

void compose_post(Ctx& c, Messaging& m) {
  auto form = gateway::read_form(c.req);
  if (!form) return gateway::refuse_read(c.req, form.error());
  const std::string to = form_field(*form, "to"), pin = form_field(*form, "pin"), text = form_field(*form, "text");
  std::string peer = form_field(*form, "peer");
  const auto home = home_relay(*m.app);
  // With a home relay the untouched default becomes an empty peer, which passes the check below
  // and leaves the route to the relay. Without one the default is used as a real address.
  if (home && trim(peer) == kFormPeer) peer.clear();
  // Kept when it is the identity of an earlier try of this very message.
  std::string id(trim(form_field(*form, "id")));
  // An id that is too long is replaced, not refused, so the message then goes out as a new one.
  if (id.empty() || id.size() > kMaxMessageIdLen) id = new_message_id();
  if (blank(to)) return c.refuse(400, "a message needs the recipient's handle");
  if (blank(peer) && !home)
    return c.refuse(400, "a message needs the peer's address (host:port) or a reachable relay (--reach)");
  if (blank(text)) return c.refuse(400, "a message needs some text");
  // The result holds either a Pin or a PinError, and the error brings its own HTTP status.
  auto resolved = resolve_pin_for_send(m, to, peer, pin, "a message");
  if (auto* e = std::get_if<PinError>(&resolved)) {
    // The advice fits one case only: no key was given, and the peer is a plain host:port with no
    // path, so it names no relay to ask. A peer such as host:port/path gets the bare error.
    const bool no_relay = blank(pin) && !blank(peer) && std::string(trim(peer)).find('/') == std::string::npos;
    return c.refuse(e->status, no_relay ? e->text + no_relay_advice(to, peer, home.has_value()) : e->text);
  }
  const Pin& key = std::get<Pin>(resolved);
  // When the key came from the relay and the record names a reach, the message goes there.
  // Otherwise the peer from the form is used, which can be empty when a home relay is set.
  const std::string addr = key.from_relay && key.reach ? *key.reach : peer;
  auto sent = send_message(m, to, addr, key.key, text, id);
  // This kind must be tested before the general failure below. A 502 would read as "not sent",
  // although the message may have arrived.
  if (!sent && sent.kind() == core::ErrorKind::unknown)
    return c.page(unknown_outcome_page(to, peer, pin, text, id, sent.failure()));
  if (!sent) return c.refuse(502, sent.error());
  // A failure to store the sender's own copy travels inside the success value as local_error, so
  // the page still reports a delivery.
  c.page(delivered_page(Delivered{peer, sent->note, sent->coord, sent->local_error,
                                  key.from_relay ? std::optional<std::string>(kLookupNote) : std::nullopt}));
}

// POST /files: every outcome after the form is read is a note on the
// files page.
std::string files_note(Messaging& m, const gateway::FormMap& form) {
  // The notes returned here may contain the handle, the file name and remote text as they came in,
  // so whoever shows them must escape them, as render_files does.
  const std::string to = form_field(form, "to"), peer = form_field(form, "peer"), pin = form_field(form, "pin");
  if (blank(to)) return "a file needs the recipient's handle";
  const auto home = home_relay(*m.app);
  if (blank(peer) && !home) return "a file needs the peer's address (host:port) or a reachable relay (--reach)";
  auto data = cc::base64_decode(form_field(form, "data"));
  if (!data) return "the file is not readable (bad base64)";
  // A submission without a chosen file has no data and is caught here as an empty buffer, before
  // any key lookup or network use.
  if (data->empty() || data->size() > kMaxFileBytes) return "choose a file first (2 MiB cap)";
  // The name is only replaced when blank; otherwise it is passed on just as typed, surrounding
  // spaces included.
  const std::string name = blank(form_field(form, "name")) ? "file" : form_field(form, "name");
  auto resolved = resolve_pin_for_send(m, to, peer, pin);
  if (auto* e = std::get_if<PinError>(&resolved)) return e->text;
  const Key32 key = std::get<Pin>(resolved).key;
  const std::string handle(trim(to)), route(trim(peer));
  // The slash decides the route: host:port goes directly to the peer, host:port/path is treated as
  // a relay, and an empty route means the home relay.
  const bool direct = !route.empty() && route.find('/') == std::string::npos;
  // Starting from a failure covers the case where neither branch runs, namely a relay route with
  // no relay client installed.
  core::Result<std::string> answer = core::fail(kNoRelayClient);
  if (direct) {
    answer = transport::push_file(route, key, m.app->signing_key, m.app->handle, handle, name, *data);
  } else if (m.relay.push_file_via_relay) {
    // An empty route gets here only with a home relay set, because a blank peer without one was
    // turned away above.
    answer = m.relay.push_file_via_relay(route.empty() ? home.value_or("") : route, m.app->signing_key,
                                         m.app->handle, handle, key, name, *data);
  }
  if (!answer) return "not sent: " + answer.error();
  // The handle is bound to this key only after the receiver has answered, so a failed send leaves
  // the bindings as they were.
  bind_peer(m, handle, PeerBind{direct ? route : home.value_or(""), cc::hex_encode(key)});
  return name + " sent to " + handle + " \xE2\x80\x94 the receiving store answered: " + *answer;
}

void files_post(Ctx& c, Messaging& m) {
  auto form = gateway::read_form(c.req);
  if (!form) return gateway::refuse_read(c.req, form.error());
  c.page(render_files(c.app, files_note(m, *form)));
}

// GET /peers: the chat page's lookup before a first message.
void peers_get(Ctx& c, Messaging& m) {
  const std::string handle(trim(c.q("to")));
  json a;
  a["to"] = handle;
  // The binding is copied out so that the peers lock is free again before presence or
  // lookup_handle goes to the relay.
  std::optional<PeerBind> bound;
  {
    auto peers = shell::lock_sound(m.peers);
    if (auto it = peers->find(handle); it != peers->end()) bound = it->second;
  }
  const auto home = home_relay(*m.app);
  // The "online" key is added only when the relay gives an answer. Its absence means the state is
  // unknown, not that the peer is offline.
  auto online = [&](const std::string& relay) {
    if (!m.relay.presence) return;
    auto p = m.relay.presence(relay, handle);
    if (p) a["online"] = *p;
  };
  // A known binding wins and no lookup is made, so the relay's record cannot replace a key that is
  // already bound here.
  if (bound) {
    a["ok"] = true;
    a["peer"] = bound->peer;
    a["pubkey"] = bound->pubkey;
    if (home) online(*home);
  } else if (!home || !m.relay.lookup_handle) {
    a["ok"] = false;
  } else {
    auto found = m.relay.lookup_handle(*home, handle);
    // Two things are tested: whether the lookup itself worked, and whether it found a record. Both
    // cases give the page the same "ok": false.
    if (!found || !*found) {
      a["ok"] = false;
    } else {
      const RelayBinding& b = **found;
      // A record without a reach means the peer is met at the home relay, so presence is asked
      // there. With a reach, both the peer field and the presence query use that address instead.
      const std::string where = b.reach.value_or(*home);
      a["ok"] = true;
      a["peer"] = where;
      a["pubkey"] = b.pubkey_hex;
      a["ts"] = b.ts;
      // The reach is written as null when absent, so a page can tell a relay's own address in
      // "peer" from one the record named.
      a["reach"] = b.reach ? json(*b.reach) : json();
      a["source"] = "relay-rendezvous";
      a["note"] = kLookupNote;
      online(where);
    }
  }
  c.json(core::compact_json(a));
}

// GET /raw and GET /file: a record's body as the store returns it.
void body_get(Ctx& c, const char* what, const char* absent) {
  auto at = core::parse_coord(c.q("coord"));
  if (!at) return c.refuse(400, std::string(what) + " needs ?coord=c.z.y.x");
  // Declared outside the block so that the result outlives the store lock, which is released
  // before the reply is written. The empty optional is only a starting value.
  atrest::StoreResult<std::optional<atrest::Record>> rec = std::optional<atrest::Record>();
  {
    auto store = shell::lock_sound(c.app.store);
    rec = store->read(*at);
  }
  // A record that is there but fails its check is damaged, not absent.
  if (!rec.ok()) return c.refuse(500, atrest::unreadable_text(rec.failure()));
  if (!rec->has_value()) return c.refuse(404, absent);
  const cc::Bytes& body = (*rec)->body;
  c.bytes(std::string(body.begin(), body.end()), gateway::kBytes);
}

}  // namespace

std::string render_compose(const shell::App& app) {
  const std::string key = cc::hex_encode(app.signing_key.public_key);
  std::string p =
      "<!doctype html><meta charset=utf-8><title>compose \xE2\x80\x94 TOVU Zedazur</title><script>" +
      std::string(gateway::theme_script()) + "</script><style>" + gateway::theme_css() +
      "body{background:var(--bg);color:var(--ink);font-family:system-ui,sans-serif;max-width:46rem;margin:2rem auto;"
      "padding:0 1rem}a{color:var(--link)}code,h1{color:var(--acc)}input,textarea{background:var(--panel2);color:var(--ink);"
      "border:1px solid var(--faint);border-radius:6px;padding:.4rem;font:inherit}button{background:var(--acc);"
      "color:var(--acc-ink);border:0;border-radius:6px;padding:.5rem 1rem;font-weight:600}label{display:block;"
      "margin-top:.8rem}::placeholder{color:var(--faint);opacity:1}</style><h1>compose</h1>";
  // The handle is free text and is escaped. The key is hex digits only and can go in as it is.
  p += "<p>your handle: <code>" + html_escape(app.handle) + "</code> \xC2\xB7 your key: <code>" + key + "</code></p>";
  p += "<p>A message is sealed on this machine into a TTP0 cell and pushed to the peer's transport listener; the "
       "peer's store writes it into class 3 and answers with the seat. The peer must run with <code>--ttp "
       "host:port --allow " +
       key + "</code>, while you pin the peer's key here.</p>";
  // The field names are those compose_post reads. The peer's default must stay equal to kFormPeer,
  // or compose_post would take it for a choice of the user's. There is no id field, so a first
  // submission gets a new identity.
  p += "<form method=\"post\" action=\"/compose\">"
       "<label>the peer's pinned key (hex)<br><input name=\"pin\" size=\"70\" placeholder=\"64 hex characters\">"
       "</label>"
       "<label>the peer's transport address<br><input name=\"peer\" size=\"40\" value=\"127.0.0.1:9443\"></label>"
       "<label>recipient handle<br><input name=\"to\" size=\"40\" value=\"peer\"></label>"
       "<label>message<br><textarea name=\"text\" rows=\"4\" cols=\"70\" placeholder=\"hello over a sealed cell\">"
       "</textarea></label>"
       "<p><button type=\"submit\">seal + send</button></p></form>";
  p += "<p><a href=\"/\">home</a> \xC2\xB7 <a href=\"/inbox\">inbox</a></p>";
  return p;
}

std::string render_files(shell::App& app, const std::string& note) {
  std::string p = gateway::groups_head(app, "files");
  p += "<div class=\"panel\"><h2>send a file</h2>";
  // The plain GET passes an empty note; after a POST this line carries the outcome, good or bad.
  if (!note.empty()) p += "<p class=\"note\">" + html_escape(note) + "</p>";
  p += "<p class=\"note\">The file is cut into sealed chunks on this side; the receiver verifies its hash and only "
       "then writes it into their store. Size cap today: 2 MiB. Files are not left in the relay's mailbox "
       "\xE2\x80\x94 the recipient must be connected.</p>";
  // The file picker has no name attribute, so the browser does not submit it. The content travels
  // as base64 in the hidden data field, which the script below fills.
  p += "<form method=\"post\" action=\"/files\" id=\"ffile\">"
       "<p><input name=\"to\" placeholder=\"to (handle)\" required></p>"
       "<p><input name=\"peer\" placeholder=\"peer host:port \xE2\x80\x94 or empty when --reach is set\"></p>"
       "<p><input name=\"pin\" placeholder=\"Pubkey auto-loads\"></p>"
       "<p><input name=\"name\" id=\"fname\" placeholder=\"file name\" required></p>"
       "<p><input type=\"file\" id=\"fpick\" required style=\"display:none\"><label class=\"filebtn\" "
       "for=\"fpick\">Choose File</label> <span id=\"fnames\" class=\"note\">no file selected</span></p>"
       "<input type=\"hidden\" name=\"data\" id=\"fdata\">"
       "<p><button type=\"submit\">send file</button></p></form>";
  // The submit handler stops the normal submission, reads the file and then calls submit() itself,
  // which does not fire the submit event again and so cannot loop. Bytes are converted in slices
  // of 4096, because apply passes each byte as an argument and engines limit their number; a file
  // of 10000 bytes takes three slices of 4096, 4096 and 1808. A name already typed is kept when a
  // file is picked.
  p += "<script>var _p=document.getElementById('fpick'),_n=document.getElementById('fname');_p.addEventListener("
       "'change',function(){if(_p.files[0]){var nm=_p.files[0].name;if(!_n.value)_n.value=nm;document."
       "getElementById('fnames').textContent=nm;}});document.getElementById('ffile').addEventListener('submit',"
       "function(e){e.preventDefault();var file=_p.files[0];if(!file){return;}var r=new FileReader();r.onload="
       "function(){var b=new Uint8Array(r.result),bin='';for(var i=0;i<b.length;i+=4096){bin+=String."
       "fromCharCode.apply(null,b.subarray(i,i+4096));}document.getElementById('fdata').value=btoa(bin);"
       "document.getElementById('ffile').submit();};r.readAsArrayBuffer(file);});</script>";
  p += "</div></body></html>";
  return p;
}

std::string delivered_page(const Delivered& d) {
  // This is an opening tag only; each use below has to add the closing one.
  const char* small = "<p style=\"color:var(--dim);font-size:.85rem\">";
  std::string p =
      "<!doctype html><meta charset=utf-8><title>delivered</title><script>" + std::string(gateway::theme_script()) +
      "</script><style>" + gateway::theme_css() + "</style><body style=\"font-family:system-ui,sans-serif;"
      "background:var(--bg);color:var(--ink);max-width:40rem;margin:3rem auto\"><h1 style=\"color:var(--acc)\">delivered"
      "</h1>";
  p += "<p>sealed and pushed to <code>" + html_escape(d.peer) + "</code>; the receiving store answered:</p>";
  // The answer is text from the receiving store, so it is escaped, and pre-wrap keeps its line
  // breaks while folding long lines.
  p += "<pre style=\"white-space:pre-wrap;background:var(--panel2);border:1px solid var(--line);border-radius:6px;"
       "padding:.6rem\">" +
       html_escape(d.answer) + "</pre>";
  if (d.local_error) {
    // Delivered all the same: sending again would deliver it twice.
    p += "<p>the message was delivered, but your own copy could not be stored: " + html_escape(*d.local_error) +
         " \xC2\xB7 <a href=\"/inbox\">inbox</a></p>";
  } else {
    p += "<p>your own copy: <code>" + html_escape(d.coord) + "</code> \xC2\xB7 <a href=\"/inbox\">inbox</a></p>";
  }
  if (d.lookup_note) p += small + html_escape(*d.lookup_note) + "</p>";
  p += small;
  p += "acknowledged by the receiving store, not by a human. A key holder can write into a peer whose receiver is "
       "listening; nothing here proves the human read it.</p></body>";
  return p;
}

void register_routes(gateway::Routes& routes) {
  // The module is built in when its routes are, so find never misses here.
  auto with = [](void (*route)(Ctx&, Messaging&)) {
    return [route](Ctx& c) { route(c, *find(c.app)); };
  };
  routes.get("/compose", [](Ctx& c) { c.page(render_compose(c.app)); });
  routes.post("/compose", with(compose_post));
  routes.get("/files", [](Ctx& c) { c.page(render_files(c.app, "")); });
  routes.post("/files", with(files_post));
  routes.get("/peers", with(peers_get));
  // Both paths return the same bytes for the same coordinate; they differ only in the wording of
  // their errors.
  routes.get("/raw", [](Ctx& c) { body_get(c, "raw", "absent \xE2\x80\x94 this store has no such record"); });
  routes.get("/file", [](Ctx& c) { body_get(c, "file", "absent \xE2\x80\x94 this store has no such file"); });
}

}  // namespace messaging
