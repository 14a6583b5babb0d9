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

InboxCopy copy_inbox(Messaging& m) {
  auto inbox = shell::lock_sound(m.inbox);
  return InboxCopy(inbox->begin(), inbox->end());
}

std::string or_q(const std::optional<std::string>& s) { return html_escape(s ? *s : std::string("?")); }

// The senders as shown: the verdict kept beside the name marks it, and so
// does another sender whose handle looks the same (asked once per handle
// for one page).
class Senders {
 public:
  explicit Senders(Messaging& m) : known_(m) {}
  std::string of(const InboxEntry& e) {
    const std::string name = e.from.value_or("?");
    auto [it, fresh] = alike_.try_emplace(name);
    if (fresh) it->second = known_.of(name);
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
  std::string to = or_q(e.to);
  if (e.undelivered) to += " (not reached: " + html_escape(*e.undelivered) + ")";
  return to;
}
std::string or_empty(const std::optional<std::string>& s) { return s ? html_escape(*s) : std::string(); }

std::string sha16(const InboxEntry& e) { return html_escape(e.sha256.substr(0, 16)); }

// A received file is never rendered as a page (the page view refuses
// anything outside the page plane), so its line links to its bytes.
std::string page_link(const InboxEntry& e) {
  const char* route = e.kind == "file" ? "/file?coord=" : "/page?coord=";
  return "<a href=\"" + std::string(route) + core::pct_encode(e.coord) + "\">" + html_escape(e.title) + "</a>";
}

// The chat page's own rules over the shared frame: a full-height view
// whose log takes the free height; one column of fields when narrow.
constexpr const char* kChatCss =
    "<style>html,body{height:100%}.app{height:100%;gap:10px}"
    ".id{color:var(--faint);font-size:.78rem}"
    ".log{flex:1;min-height:8rem;max-height:none;border-radius:16px;padding:12px}"
    ".msg{max-width:80%;padding:8px 12px;border-radius:14px}"
    ".page{align-self:center;border:1px solid var(--line);border-radius:12px;padding:4px 10px;font-size:.85rem;"
    "max-width:100%}"
    ".empty{margin:auto;color:var(--faint)}"
    ".composer{flex:none;border:1px solid var(--line);border-radius:16px;background:var(--panel);padding:10px}"
    ".composer .row{display:grid;grid-template-columns:repeat(3,minmax(0,1fr));gap:8px;margin-bottom:8px}"
    ".composer .row input[name=pin]{font:.78rem ui-monospace,monospace}"
    ".composer .sendrow{display:flex;gap:8px}.composer .sendrow input{flex:1;min-width:0}"
    ".composer button{flex:none}"
    "@media (max-width:640px){.app{height:auto}.log{max-height:60vh}"
    ".composer .row{grid-template-columns:minmax(0,1fr)}}</style>";

// Each field says what it is, to a screen reader as well as by its hint.
constexpr const char* kComposer =
    "<form class=\"composer\" method=\"post\" action=\"/compose\"><div class=\"row\"><input name=\"to\" "
    "aria-label=\"recipient handle\" placeholder=\"to (handle)\" required><input name=\"peer\" "
    "aria-label=\"peer address (host:port) or relay path\" placeholder=\"peer host:port\" value=\"127.0.0.1:9443\" "
    "required><input name=\"pin\" aria-label=\"recipient's key (hex), filled in from the lookup\" "
    "placeholder=\"Pubkey auto-loads\"></div><div class=\"sendrow\"><input name=\"text\" aria-label=\"message\" "
    "placeholder=\"message\" required><button type=\"submit\">send</button></div></form>";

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
  for (std::string_view s : parts) p.append(s);
}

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

void inbox_item(std::string& p, const InboxEntry& e, Senders& senders) {
  if (e.kind == "sent") {
    append_all(p, {"<li><span style=\"color:var(--link)\">[sent]</span> to <strong>", sent_to(e), "</strong>: ",
                   or_empty(e.text), " <span style=\"color:var(--faint)\">(", html_escape(e.coord), ")</span></li>"});
  } else if (e.kind == "in") {
    const std::string coord = html_escape(e.coord);
    append_all(p, {"<li><span style=\"color:var(--warn)\">[in]</span> from <strong>", senders.of(e), "</strong>: ",
                   or_empty(e.text), " <span style=\"color:var(--faint)\">(<a href=\"/raw?coord=", core::pct_encode(e.coord),
                   "\">", coord, "</a>)</span></li>"});
  } else {
    append_all(p, {"<li>", page_link(e), " <span style=\"color:var(--faint)\">(", html_escape(e.coord), ", ", sha16(e),
                   ")</span></li>"});
  }
}

std::string room_link(const GroupRecord& g) {
  return "<a href=\"/room?id=" + core::pct_encode(g.id) + "\">" + html_escape(g.name) + "</a>";
}

}  // namespace

std::string render_chat(Messaging& m) {
  shell::App& app = *m.app;
  const InboxCopy inbox = copy_inbox(m);
  std::string p;
  p.reserve(16384 + inbox.size() * 160);
  p += gateway::groups_head(app, "chat");
  p += kChatCss;
  const std::string key = core::crypto::hex_encode(app.signing_key.public_key);
  p += "<div class=\"id\">identity <code>" + key.substr(0, 16) + "</code> \xC2\xB7 form target <code>" +
       (app.form_target ? core::coord_str(*app.form_target) : std::string("none")) + "</code> \xC2\xB7 handle <code>" +
       html_escape(app.handle) + "</code></div>";
  p += "<div class=\"log\">";
  if (inbox.empty()) p += "<div class=\"empty\">nothing yet \xE2\x80\x94 send a message or publish a page</div>";
  Senders senders(m);
  for (auto it = inbox.rbegin(); it != inbox.rend(); ++it) chat_line(p, *it, senders);
  p += "</div>";
  p += kComposer;
  p += kLookupScript;
  p += "</div><script>var l=document.querySelector('.log');l.scrollTop=l.scrollHeight;</script></body>";
  return p;
}

std::string render_inbox(Messaging& m) {
  const InboxCopy inbox = copy_inbox(m);
  std::string p = gateway::groups_head(*m.app, "inbox");
  p.reserve(p.size() + 2048 + inbox.size() * 240);
  p += "<div class=\"panel\"><h2>inbox</h2><p class=\"note\">messages, files and pages kept in this store, newest "
       "first</p><ul>";
  if (inbox.empty())
    p += "<li style=\"color:var(--faint)\">nothing yet \xE2\x80\x94 publish a page or compose a message</li>";
  Senders senders(m);
  for (const InboxEntry& e : inbox) inbox_item(p, e, senders);
  p += "</ul><p><a href=\"/\">chat</a> \xC2\xB7 <a href=\"/compose\">compose</a></p></div></div></body>";
  return p;
}

std::string members_html(Messaging& m, const std::vector<std::string>& members) {
  const auto relay = home_relay(*m.app);
  std::string out;
  for (const std::string& h : members) {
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

std::string render_groups(Messaging& m, const std::optional<std::string>& note) {
  Groups groups;
  {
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
      p += "<li>" + room_link(g) + " <span class=\"meta\">" + core::count_of(g.members.size(), "member", "members") +
           ": " + members_html(m, g.members) + "</span></li>";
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
  p += "</div></div></body>";
  return p;
}

std::string render_room(Messaging& m, const GroupRecord& g, const std::optional<std::string>& note_html) {
  Inbox lines;
  {
    auto inbox = shell::lock_sound(m.inbox);
    for (const InboxEntry& e : *inbox) {
      if (e.room && *e.room == g.id) lines.push_back(e);
    }
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const InboxEntry& a, const InboxEntry& b) { return a.ts.value_or(0) < b.ts.value_or(0); });
  std::string p = gateway::groups_head(*m.app, g.name);
  p.reserve(p.size() + 4096 + lines.size() * 160);
  p += gateway::groups_bar(*m.app);
  p += "<div class=\"panel\"><h2>" + html_escape(g.name) + "</h2>";
  p += "<p class=\"meta\">group " + html_escape(g.id) + " \xC2\xB7 members: " + members_html(m, g.members) + "</p>";
  if (note_html) p += "<p class=\"note\">" + *note_html + "</p>";
  p += "<div class=\"log\">";
  if (lines.empty()) p += "<p class=\"meta\" style=\"margin:auto\">no messages in this group yet</p>";
  Senders senders(m);
  for (const InboxEntry& e : lines) {
    if (e.kind == "in") {
      p += "<div class=\"msg in\">" + or_empty(e.text) + "<div class=\"meta\">" + senders.of(e) + " \xC2\xB7 " +
           html_escape(e.coord) + "</div></div>";
    } else {
      p += "<div class=\"msg sent\">" + or_empty(e.text) + "<div class=\"meta\">to " + sent_to(e) + " \xC2\xB7 " +
           html_escape(e.coord) + "</div></div>";
    }
  }
  p += "</div></div>";
  p += "<div class=\"panel\"><form method=post action=\"/room\"><input type=hidden name=id value=\"" +
       html_escape(g.id) +
       "\"><textarea name=text rows=2 aria-label=\"message to the group\" placeholder=\"write to the group\"></textarea><p><button type=submit>send to "
       "group</button></p></form>";
  p += "<p class=\"note\">Every message goes to each member separately, sealed to their key and delivered through "
       "the relay (mail is kept for an offline member). The relay never sees the group as one thing \xE2\x80\x94 it "
       "only sees a few sealed envelopes going to a few coordinates.</p></div></div></body>";
  return p;
}

std::vector<std::string> group_members(const std::string& typed, const std::string& own_handle) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    std::string piece(base::trim_unicode(cur));
    cur.clear();
    if (piece.empty()) return;
    if (!out.empty() && out.back() == piece) return;  // adjacent repeats only
    out.push_back(std::move(piece));
  };
  std::size_t i = 0;
  while (i < typed.size()) {
    std::uint32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = base::utf8_decode(typed, i, cp, bad);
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
    i += n;
  }
  flush();
  if (std::find(out.begin(), out.end(), own_handle) == out.end()) out.push_back(own_handle);
  return out;
}

}  // namespace messaging
