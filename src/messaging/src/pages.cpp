/*
 * Builds the HTML of the chat, inbox, groups and room pages as strings, and splits a typed member
 * list into handles. Each renderer first copies the shared inbox or groups under its lock, then
 * builds the page from the copy, so slow work such as presence queries does not hold those locks.
 * Small helpers return text already escaped for HTML, and their callers append it as it stands.
 * One Senders object serves one page and remembers the look-alike answers for it.
 */
#include "messaging/pages.h"

#include "messaging/handle.h"
#include "messaging/receipts.h"

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <map>
#include <string_view>

#include "base/utf8.h"
#include "core/crypto/bytes.h"
#include "core/util.h"
#include "gateway/frame.h"
#include "messaging/send.h"

namespace messaging {
namespace {

using core::html_escape;

// The lines as they are now, copied under the inbox lock. Kept in blocks
// (a deque), not one array: a copy of a very long list as one allocation
// would be fresh memory on every page, faulted in page by page.
using InboxCopy = std::deque<InboxEntry>;

// The lock lasts for the copy alone; a line that arrives during rendering shows on the next page
// load.
InboxCopy copy_inbox(Messaging& m) {
  auto inbox = shell::lock_sound(m.inbox);
  return InboxCopy(inbox->begin(), inbox->end());
}

// Gives "?" for a missing value, where or_empty gives nothing. Both return escaped text, so
// escaping the result again would show the entities to the reader.
std::string or_q(const std::optional<std::string>& s) { return html_escape(s ? *s : std::string("?")); }

// The senders as shown: the verdict kept beside the name marks it, and so
// does another sender whose handle looks the same (asked once per handle
// for one page).
class Senders {
 public:
  explicit Senders(Messaging& m) : known_(m) {}
  // Returns escaped text. An entry without a sender is shown, and looked up, as "?".
  std::string of(const InboxEntry& e) {
    const std::string name = e.from.value_or("?");
    // try_emplace inserts an empty answer and reports whether the name is new. "No look-alike" is
    // therefore remembered as well, and a sender with 500 lines costs one lookup, not 500.
    auto [it, fresh] = alike_.try_emplace(name);
    if (fresh) it->second = known_.of(name);
    // Label and look-alike are joined raw and escaped once at the end, so a handle that holds
    // markup is covered in both places.
    std::string shown = sender_label(name, e.unverified);
    if (it->second) shown += " (looks like " + *it->second + ", another sender)";
    return html_escape(shown);
  }

 private:
  LookAlikes known_;
  std::map<std::string, std::optional<std::string>> alike_;
};

// The recipients of a sent line, and those a group message missed.
std::string sent_to(const InboxEntry& e) {
  // A group message that missed someone reads like "alice, bob (not reached: bob)", with both
  // parts escaped.
  std::string to = or_q(e.to);
  if (e.undelivered) to += " (not reached: " + html_escape(*e.undelivered) + ")";
  return to;
}
std::string or_empty(const std::optional<std::string>& s) { return s ? html_escape(*s) : std::string(); }

// The first 16 hex digits are for show; substr gives the whole text when it is shorter.
std::string sha16(const InboxEntry& e) { return html_escape(e.sha256.substr(0, 16)); }

// A received file is never rendered as a page (the page view refuses
// anything outside the page plane), so its line links to its bytes.
std::string page_link(const InboxEntry& e) {
  // Kinds other than "file" take the page route. The coord is percent-encoded because it sits in a
  // query value, the title escaped because it is text.
  const char* route = e.kind == "file" ? "/file?coord=" : "/page?coord=";
  return "<a href=\"" + std::string(route) + core::pct_encode(e.coord) + "\">" + html_escape(e.title) + "</a>";
}

// The chat page's own rules; colours come from the theme variables.
constexpr const char* kChatCss =
    "html,body{height:100%;margin:0;background:var(--bg);color:var(--ink);font-family:system-ui,sans-serif}"
    "a{color:var(--link);text-decoration:none}a:hover{text-decoration:underline}code{color:var(--acc)}"
    ".app{height:100%;max-width:54rem;margin:0 auto;display:flex;flex-direction:column;gap:10px;"
    "padding:14px 16px;box-sizing:border-box}"
    "header{display:flex;align-items:center;justify-content:space-between}"
    "h1{font-size:1.1rem;margin:0;color:var(--acc)}"
    "nav{display:inline-flex;align-items:center;gap:6px}"
    "nav a{padding:4px 12px;border:1px solid var(--line);border-radius:10px;color:var(--dim);font-size:.85rem}"
    "nav a.active{border-color:var(--acc-line);color:var(--acc)}"
    ".themebtn{background:transparent;border:1px solid var(--faint);color:var(--dim);border-radius:10px;"
    "padding:2px 9px;font-size:1rem;box-shadow:none}"
    ".id{color:var(--faint);font-size:.78rem}"
    ".msgline{color:var(--faint);font-size:.78rem;font-weight:400;margin-left:14px}"
    ".msgline .n{color:var(--acc);font-weight:600}"
    ".log{flex:1;overflow-y:auto;border:1px solid var(--line);border-radius:16px;background:var(--log);"
    "padding:12px;display:flex;flex-direction:column;gap:8px}"
    ".msg{max-width:80%;padding:8px 12px;border-radius:14px;font-size:.92rem;line-height:1.4;"
    "overflow-wrap:anywhere}"
    ".in{align-self:flex-start;background:var(--in);border:1px solid var(--in-line);border-bottom-left-radius:4px}"
    ".sent{align-self:flex-end;background:var(--sent);border:1px solid var(--acc-line);"
    "border-bottom-right-radius:4px}"
    ".page{align-self:center;border:1px solid var(--line);border-radius:12px;padding:4px 10px;font-size:.85rem}"
    ".meta{color:var(--faint);font-size:.75rem;margin-top:2px}.empty{margin:auto;color:var(--faint)}"
    ".composer{flex:none;border:1px solid var(--line);border-radius:16px;background:var(--panel);padding:10px}"
    ".composer .row{display:grid;grid-template-columns:1fr 1fr 1fr;gap:8px;margin-bottom:8px}"
    ".composer .row input[name=pin]{font:.78rem ui-monospace,monospace}"
    ".composer .sendrow{display:flex;gap:8px}.composer .sendrow input{flex:1}"
    "input,button{background:var(--bg);color:var(--ink);border:1px solid var(--faint);border-radius:10px;"
    "padding:.45rem .6rem;font:inherit}"
    "button{background:var(--acc);color:var(--acc-ink);border:0;font-weight:600;cursor:pointer;"
    "transition:transform .12s ease,box-shadow .15s ease}"
    "button:hover{transform:translateY(-1px);box-shadow:0 3px 12px var(--shade)}"
    "button:active{transform:translateY(0)}::placeholder{color:var(--faint);opacity:1}";

// Closes the header element that render_chat opens, so it must follow the brand line there.
constexpr const char* kChatNav =
    "<nav><a href=\"/mail\">mail</a> <a class=\"active\" href=\"/\">chat</a> <a href=\"/groups\">groups</a> "
    "<a href=\"/search\">search</a> <a href=\"/publish\">publish</a> <a href=\"/files\">files</a> "
    "<a href=\"/relay\">relay</a> <a href=\"/call\">call</a><button type=\"button\" id=\"themebtn\" "
    "class=\"themebtn\" title=\"light / dark\" aria-label=\"toggle light or dark theme\">\xE2\x97\x90</button>"
    "</nav></header>";

// The default in the peer field is repeated in kLookupScript, which uses it to tell an untouched
// field from an edited one. Change both together. The pin is the one field that may be left empty.
constexpr const char* kComposer =
    "<form class=\"composer\" method=\"post\" action=\"/compose\"><div class=\"row\"><input name=\"to\" "
    "placeholder=\"to (handle)\" required><input name=\"peer\" placeholder=\"peer host:port\" "
    "value=\"127.0.0.1:9443\" required><input name=\"pin\" placeholder=\"Pubkey auto-loads\"></div>"
    "<div class=\"sendrow\"><input name=\"text\" placeholder=\"message\" required><button type=\"submit\">send"
    "</button></div></form>";

// When the "to" field loses focus, this asks /peers for that handle and fills in what the user has
// not typed: peer only while it is empty or still the default, pin only while it is empty. A
// failed lookup is swallowed and leaves the form usable by hand.
constexpr const char* kLookupScript =
    "<script>(function(){var f=document.querySelector('.composer');if(!f){return;}var to=f.elements['to'],"
    "peer=f.elements['peer'],pin=f.elements['pin'];to.addEventListener('blur',function(){var h=to.value;"
    "if(!h){return;}fetch('/peers?to='+encodeURIComponent(h)).then(function(r){return r.json();})"
    ".then(function(j){if(!j||j.ok!==true){return;}if(typeof j.peer==='string'&&(!peer.value||"
    "peer.value==='127.0.0.1:9443')){peer.value=j.peer;}if(typeof j.pubkey==='string'&&!pin.value){"
    "pin.value=j.pubkey;}}).catch(function(){});});})();</script>";

// Pages of many lines: each line is appended piece by piece into the one
// page buffer, with no temporary string per line.
void append_all(std::string& p, std::initializer_list<std::string_view> parts) {
  // The parts are views, often of temporary strings. Those live until the end of the calling
  // statement, so they are still valid here, but the views must not be kept beyond the call.
  for (std::string_view s : parts) p.append(s);
}

// Appends one chat bubble: sent lines, received lines, and for other kinds a link with the start
// of the hash. The helpers escape their own results; the coord is escaped here.
void chat_line(std::string& p, const InboxEntry& e, Senders& senders) {
  if (e.kind == "sent") {
    append_all(p, {"<div class=\"msg sent\">", or_empty(e.text), "<div class=\"meta\">to ", sent_to(e), " \xC2\xB7 ",
                   html_escape(e.coord), "</div></div>"});
  } else if (e.kind == "in") {
    append_all(p, {"<div class=\"msg in\">", or_empty(e.text), "<div class=\"meta\">from ", senders.of(e), " \xC2\xB7 ",
                   html_escape(e.coord), "</div></div>"});
  } else {
    append_all(p, {"<div class=\"page\">", page_link(e), " <span class=\"meta\">", html_escape(e.coord), " \xC2\xB7 ",
                   sha16(e), "</span></div>"});
  }
}

// The list form of the same three cases as chat_line. A received line also links to its raw
// record.
void inbox_item(std::string& p, const InboxEntry& e, Senders& senders) {
  if (e.kind == "sent") {
    append_all(p, {"<li><span style=\"color:var(--link)\">[sent]</span> to <strong>", sent_to(e), "</strong>: ",
                   or_empty(e.text), " <span style=\"color:var(--faint)\">(", html_escape(e.coord), ")</span></li>"});
  } else if (e.kind == "in") {
    const std::string coord = html_escape(e.coord);
    // The coord appears twice in different forms: percent-encoded in the link, HTML-escaped as the
    // visible text.
    append_all(p, {"<li><span style=\"color:var(--warn)\">[in]</span> from <strong>", senders.of(e), "</strong>: ",
                   or_empty(e.text), " <span style=\"color:var(--faint)\">(<a href=\"/raw?coord=", core::pct_encode(e.coord),
                   "\">", coord, "</a>)</span></li>"});
  } else {
    append_all(p, {"<li>", page_link(e), " <span style=\"color:var(--faint)\">(", html_escape(e.coord), ", ", sha16(e),
                   ")</span></li>"});
  }
}

// The id is percent-encoded for the query and comes back through room_get; the name is only for
// show.
std::string room_link(const GroupRecord& g) {
  return "<a href=\"/room?id=" + core::pct_encode(g.id) + "\">" + html_escape(g.name) + "</a>";
}

}  // namespace

std::string render_chat(Messaging& m) {
  shell::App& app = *m.app;
  const InboxCopy inbox = copy_inbox(m);
  std::string p;
  // A guess at the final size that saves regrowing the buffer: 100 lines reserve 16384 + 16000 =
  // 32384 bytes. A longer page still works, as the string grows.
  p.reserve(16384 + inbox.size() * 160);
  p += "<!doctype html><meta charset=utf-8><title>chat \xE2\x80\x94 TOVU Zedazur</title><style>";
  p += gateway::theme_css();
  p += kChatCss;
  p += "</style><body><div class=\"app\"><header>";
  p += gateway::brand_line(app);
  p += kChatNav;
  // Sixteen hex digits show the first 8 bytes of the public key, enough to recognise it but not to
  // pin it.
  const std::string key = core::crypto::hex_encode(app.signing_key.public_key);
  p += "<div class=\"id\">identity <code>" + key.substr(0, 16) + "</code> \xC2\xB7 form target <code>" +
       (app.form_target ? core::coord_str(*app.form_target) : std::string("none")) + "</code> \xC2\xB7 handle <code>" +
       html_escape(app.handle) + "</code></div>";
  p += "<div class=\"log\">";
  if (inbox.empty()) p += "<div class=\"empty\">nothing yet \xE2\x80\x94 send a message or publish a page</div>";
  // Made after the inbox copy, when the inbox lock is already released.
  Senders senders(m);
  // Walks backwards, so the inbox's first entry lands at the bottom of the log, where the script
  // below scrolls to. render_inbox lists the same entry at the top.
  for (auto it = inbox.rbegin(); it != inbox.rend(); ++it) chat_line(p, *it, senders);
  p += "</div>";
  p += kComposer;
  // The script looks for the composer form as soon as it runs, so it has to come after the form;
  // otherwise it finds nothing and quits.
  p += kLookupScript;
  // Runs at once as well, and needs the log and all its lines to be in the page already.
  p += "</div><script>var l=document.querySelector('.log');l.scrollTop=l.scrollHeight;</script><script>";
  p += gateway::theme_script();
  p += "</script></body>";
  return p;
}

std::string render_inbox(Messaging& m) {
  const InboxCopy inbox = copy_inbox(m);
  std::string p;
  // Items here carry more inline styling than chat lines, hence 240 bytes each: 100 lines reserve
  // 2048 + 24000 = 26048.
  p.reserve(2048 + inbox.size() * 240);
  p += "<!doctype html><meta charset=utf-8><title>inbox \xE2\x80\x94 TOVU Zedazur</title><script>";
  p += gateway::theme_script();
  p += "</script><style>";
  p += gateway::theme_css();
  p += "body{background:"
       "var(--bg);color:var(--ink)}a{color:var(--link);text-decoration:none}a:hover{text-decoration:underline}code{color:"
       "var(--acc)}</style><body style=\"font-family:system-ui,sans-serif;max-width:46rem;margin:2rem auto;"
       "line-height:1.45\"><h1 style=\"color:var(--acc)\">inbox</h1><p style=\"color:var(--dim)\">messages and pages "
       "kept in this store</p><ul style=\"padding-left:1.1rem\">";
  if (inbox.empty())
    p += "<li style=\"color:var(--faint)\">nothing yet \xE2\x80\x94 publish a page or compose a message</li>";
  Senders senders(m);
  for (const InboxEntry& e : inbox) inbox_item(p, e, senders);
  p += "</ul><p><a href=\"/\">home</a> \xC2\xB7 <a href=\"/compose\">compose</a></p></body>";
  return p;
}

// Returns the handles as HTML, each with a presence dot. With a home relay and a presence hook
// set, each member costs one query while the page is built: three groups of four members make
// twelve. Callers should hold no lock meanwhile.
std::string members_html(Messaging& m, const std::vector<std::string>& members) {
  const auto relay = home_relay(*m.app);
  std::string out;
  for (const std::string& h : members) {
    // "Unknown" is the starting point and stays when there is no relay, no presence hook or no
    // answer. Only a definite answer turns it into on or off, so a failed query does not show a
    // member as offline.
    std::string dot = "dotunk";
    if (relay && m.relay.presence) {
      auto online = m.relay.presence(*relay, h);
      if (online) dot = *online ? "doton" : "dotoff";
    }
    if (!out.empty()) out += ", ";
    out += "<span class=\"dot " + dot + "\"></span>" + html_escape(h);
  }
  return out;
}

// The note is plain text and is escaped here, unlike the one render_room takes.
std::string render_groups(Messaging& m, const std::optional<std::string>& note) {
  Groups groups;
  {
    // The whole list is copied so that the presence queries in members_html run without the groups
    // lock.
    auto g = shell::lock_sound(m.groups);
    groups = *g;
  }
  std::string p = gateway::groups_head(*m.app, "groups");
  p += "<div class=\"panel\"><h2>groups</h2>";
  if (note) p += "<p class=\"note\">" + html_escape(*note) + "</p>";
  if (groups.empty()) {
    p += "<p class=\"note\">No groups yet. A group is a name plus a list of handles; a message is sent to every "
         "member through the relay, sealed to each of them.</p>";
  } else {
    p += "<ul>";
    for (const GroupRecord& g : groups) {
      p += "<li>" + room_link(g) + " <span class=\"meta\">" + std::to_string(g.members.size()) +
           " member(s): " + members_html(m, g.members) + "</span></li>";
    }
    p += "</ul>";
  }
  p += "</div>";
  p += "<div class=\"panel\"><h2>new group</h2><form method=post action=\"/groups\">"
       "<p><label>name<br><input name=name placeholder=\"suppliers\" maxlength=80></label></p>"
       "<p><label>members (handles, comma separated)<br><textarea name=members rows=2 "
       "placeholder=\"alice, bob\"></textarea></label></p>"
       "<p><button type=submit>create</button></p></form>"
       "<p class=\"note\">Membership is local to each app: a member must exist at the relay (or be in your "
       "contacts) when you send. Adding someone later does not show them earlier messages \xE2\x80\x94 there is no "
       "shared server to hide that in, which is the point.</p>";
  p += gateway::groups_bar(*m.app);
  // The first closing div ends the form's panel. The second matches one this function did not
  // open, so it depends on the shared page frame.
  p += "</div></div></body>";
  return p;
}

// note_html is inserted as it stands, so the caller must have escaped any outside text in it.
// Passing a raw error or handle would let it act as markup.
std::string render_room(Messaging& m, const GroupRecord& g, const std::optional<std::string>& note_html) {
  Inbox lines;
  {
    auto inbox = shell::lock_sound(m.inbox);
    for (const InboxEntry& e : *inbox) {
      // Filtering under the lock copies the lines of this room alone, not the whole inbox.
      if (e.room && *e.room == g.id) lines.push_back(e);
    }
  }
  // Oldest first. A line without a time counts as 0 and goes to the top: times 30, none, 10 come
  // out as none, 10, 30. The sort is stable, so lines with equal times keep their inbox order.
  std::stable_sort(lines.begin(), lines.end(),
                   [](const InboxEntry& a, const InboxEntry& b) { return a.ts.value_or(0) < b.ts.value_or(0); });
  std::string p = gateway::groups_head(*m.app, g.name);
  // Reserved after the head is built, because its length is part of the sum.
  p.reserve(p.size() + 4096 + lines.size() * 160);
  p += gateway::groups_bar(*m.app);
  p += "<div class=\"panel\"><h2>" + html_escape(g.name) + "</h2>";
  p += "<p class=\"meta\">group " + html_escape(g.id) + " \xC2\xB7 members: " + members_html(m, g.members) + "</p>";
  if (note_html) p += "<p class=\"note\">" + *note_html + "</p>";
  p += "<div class=\"log\">";
  if (lines.empty()) p += "<p class=\"meta\" style=\"margin:auto\">no messages in this group yet</p>";
  Senders senders(m);
  for (const InboxEntry& e : lines) {
    // Two cases here, not three: a line of this room that is not "in" is drawn as sent.
    if (e.kind == "in") {
      p += "<div class=\"msg in\">" + or_empty(e.text) + "<div class=\"meta\">" + senders.of(e) + " \xC2\xB7 " +
           html_escape(e.coord) + "</div></div>";
    } else {
      p += "<div class=\"msg sent\">" + or_empty(e.text) + "<div class=\"meta\">to " + sent_to(e) + " \xC2\xB7 " +
           html_escape(e.coord) + "</div></div>";
    }
  }
  p += "</div></div>";
  // The id travels in a hidden field, and room_post looks the group up by it again, so a group
  // that is gone by then is refused.
  p += "<div class=\"panel\"><form method=post action=\"/room\"><input type=hidden name=id value=\"" +
       html_escape(g.id) +
       "\"><textarea name=text rows=2 placeholder=\"write to the group\"></textarea><p><button type=submit>send to "
       "group</button></p></form>";
  p += "<p class=\"note\">Every message goes to each member separately, sealed to their key and delivered through "
       "the relay (mail is kept for an offline member). The relay never sees the group as one thing \xE2\x80\x94 it "
       "only sees a few sealed envelopes going to a few coordinates.</p></div></div></body>";
  return p;
}

// Splits typed text at commas, semicolons and Unicode spaces, keeping the order. With "dana" as
// the own handle, "alice, bob;bob  carol" gives alice, bob, carol, dana: the second bob is dropped
// as an adjacent repeat, and the empty pieces between separators vanish. A handle with a space
// inside becomes two.
std::vector<std::string> group_members(const std::string& typed, const std::string& own_handle) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    // The piece is a copy of its own, made before cur is cleared. Clearing comes ahead of the
    // early returns, so a skipped piece cannot leak into the next one.
    std::string piece(base::trim_unicode(cur));
    cur.clear();
    if (piece.empty()) return;
    // The comparison is exact, so "Bob" and "bob" both stay. "alice, bob, alice" keeps all three
    // entries.
    if (!out.empty() && out.back() == piece) return;  // adjacent repeats only
    out.push_back(std::move(piece));
  };
  std::size_t i = 0;
  while (i < typed.size()) {
    std::uint32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = base::utf8_decode(typed, i, cp, bad);
    // A zero length marks bytes that do not decode, and bad says how many to step over. They are
    // kept in the piece rather than dropped, so that handle_refusal can turn the handle down in
    // groups_post instead of a silently altered one being accepted.
    if (n == 0) {  // invalid bytes are never separators
      cur.append(typed, i, bad);
      i += bad;
      continue;
    }
    if (cp == ',' || cp == ';' || base::is_unicode_space(cp)) {
      flush();
    } else {
      cur.append(typed, i, n);
    }
    // Steps by the whole length of the character, so a separator of several bytes is passed over
    // in one go.
    i += n;
  }
  // The last handle usually has no separator after it, and without this call it would be lost.
  flush();
  // A typed own handle keeps its place; otherwise it goes last. The result is therefore never
  // empty, even for empty input.
  if (std::find(out.begin(), out.end(), own_handle) == out.end()) out.push_back(own_handle);
  return out;
}

}  // namespace messaging
