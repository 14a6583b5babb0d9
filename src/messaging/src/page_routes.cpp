// GET /, /chat, /inbox, /groups, /room, /share and POST /groups, /room.
#include "messaging/handle.h"
#include "core/json.h"
#include "messaging/names.h"
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "core/crypto/bytes.h"
#include "core/crypto/hash.h"
#include "core/util.h"
#include "gateway/gateway.h"
#include "gateway/readers.h"
#include "messaging/pages.h"
#include "messaging/send.h"

namespace messaging {
namespace {

namespace cc = core::crypto;
using core::html_escape;
using gateway::Ctx;

using gateway::form_field;

// Returns a copy, so callers can render or send without holding the groups lock. The group may
// change in the list meanwhile; the copy does not follow.
std::optional<GroupRecord> find_group(Messaging& m, const std::string& id) {
  auto groups = shell::lock_sound(m.groups);
  for (const GroupRecord& g : *groups) {
    if (g.id == id) return g;
  }
  return std::nullopt;
}

// An unknown id leads back to the list of groups with a note, while room_post refuses it with a
// 400.
void room_get(Ctx& c, Messaging& m) {
  auto g = find_group(m, c.q("id"));
  if (!g) return c.page(render_groups(m, "no such group \xE2\x80\x94 it may have been removed; groups are local to each app"));
  c.page(render_room(m, *g, std::nullopt));
}

void share_get(Ctx& c, Messaging&) {
  auto at = core::parse_coord(c.q("coord"));
  if (!at) return c.refuse(400, "share needs ?coord=c.z.y.x");
  // Starts as a successful read of nothing, so that the variable exists outside the lock block and
  // can be assigned within it.
  atrest::StoreResult<std::optional<atrest::Record>> read = std::optional<atrest::Record>();
  {
    auto store = shell::lock_sound(c.app.store);
    read = store->read(*at);
  }
  // Two different misses: a read that failed is a 500, and a read that worked but found no record
  // is a 404.
  if (!read.ok()) return c.refuse(500, atrest::unreadable_text(read.failure()));
  if (!read->has_value()) return c.refuse(404, "absent \xE2\x80\x94 this store has no such record");
  std::optional<std::pair<tovucoords::TovuHeader, cc::Bytes>> rec{std::in_place, std::move((*read)->header),
                                                                   std::move((*read)->body)};
  nlohmann::ordered_json j;
  j["bytes"] = rec->second.size();
  j["coord"] = core::coord_str(*at);
  j["sha256"] = cc::sha256_hex(rec->second);
  j["title"] = rec->first.title.value_or("");
  // A title with broken UTF-8 would make dump throw; the replace handler writes U+FFFD in its
  // place.
  c.json(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

void groups_post(Ctx& c, Messaging& m) {
  auto form = gateway::read_form(c.req);
  if (!form) return gateway::refuse_read(c.req, form.error());
  const std::string name(base::trim_unicode(form_field(*form, "name")));
  if (name.empty()) return c.refuse(400, "a group needs a name");
  // group_members adds this app's own handle when it was not typed, so one entry means nobody else
  // was named: an empty field gives 1 and is refused, "alice" gives 2.
  std::vector<std::string> members = group_members(form_field(*form, "members"), c.app.handle);
  if (members.size() < 2) return c.refuse(400, "a group needs at least one other member (handles, comma separated)");
  // Each member is checked before anything is saved, so one bad handle refuses the whole group.
  // The own handle goes through the same checks.
  for (const std::string& member : members) {
    if (auto why = handle_refusal(member)) return c.refuse(400, "member " + member + ": " + *why);
    if (auto like = pinned_look_alike(m, member))
      return c.refuse(400, "member " + member + " looks like the known " + *like + " but is another handle");
  }
  // Four random bytes become an id of eight hex digits.
  auto id = core::random_bytes(4);
  if (!id) return c.refuse(500, "no random bytes for the group id: " + id.error());
  {
    // The block ends the lock before render_groups takes it again.
    auto groups = shell::lock_sound(m.groups);
    groups->push_back(GroupRecord{cc::hex_encode(*id), name, std::move(members)});
  }
  persist_groups(m);
  // The name goes in unescaped because render_groups escapes its note.
  c.page(render_groups(m, "group \"" + name + "\" created \xE2\x80\x94 open it from the list"));
}

void room_post(Ctx& c, Messaging& m) {
  auto form = gateway::read_form(c.req);
  if (!form) return gateway::refuse_read(c.req, form.error());
  auto g = find_group(m, form_field(*form, "id"));
  if (!g) return c.refuse(400, "no such group");
  const std::string text = form_field(*form, "text");
  // Trimming serves the emptiness test alone; the text is sent as typed, with its outer spaces.
  if (base::trim_unicode(text).empty()) return c.refuse(400, "a group message needs some text");
  auto sent = send_group_message(m, *g, text);
  // render_room inserts this note as HTML, so each piece of outside text is escaped here. A failed
  // send still shows the room, with the reason in the note.
  std::string note;
  if (!sent) {
    note = "not sent: " + html_escape(sent.error());
  } else {
    // The summary first, then each member's outcome, all in words.
    note = html_escape(group_summary(*sent));
    if (!sent->empty()) {
      note += "<ul>";
      for (const MemberOutcome& o : *sent)
        note += "<li><code>" + html_escape(o.handle) + "</code> \xE2\x80\x94 " + html_escape(o.note) + "</li>";
      note += "</ul>";
    }
  }
  c.page(render_room(m, *g, note));
}

}  // namespace

void register_page_routes(gateway::Routes& routes) {
  // Adapts a handler that wants the module state to the one-argument form the routes take. find is
  // dereferenced directly, so the state must have been added to the app before a request arrives.
  auto with = [](void (*route)(Ctx&, Messaging&)) {
    return [route](Ctx& c) { route(c, *find(c.app)); };
  };
  routes.get("/", [](Ctx& c) { c.page(render_chat(*find(c.app))); });
  routes.get("/chat", [](Ctx& c) { c.page(render_chat(*find(c.app))); });
  routes.get("/inbox", [](Ctx& c) { c.page(render_inbox(*find(c.app))); });
  routes.get("/groups", [](Ctx& c) { c.page(render_groups(*find(c.app), std::nullopt)); });
  routes.get("/room", with(room_get));
  routes.get("/share", with(share_get));
  routes.post("/groups", with(groups_post));
  routes.post("/room", with(room_post));
}

}  // namespace messaging
