// The messaging pages: the chat page (the program's home), the inbox list,
// the groups tab and one group's room, with the member list and its
// presence dots. Each renderer copies what it shows under one lock at a
// time and builds the HTML with every lock released; every text that came
// from outside (handles, message text, group names and ids, titles) goes
// through html_escape, and ids in links are percent-encoded.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gateway/gateway.h"
#include "messaging/state.h"

namespace messaging {

std::string render_chat(Messaging& m);
std::string render_inbox(Messaging& m);

// Each handle with its dot ("doton", "dotoff", or "dotunk" without a relay
// or answer), joined with ", ". Asks the relay once per handle.
std::string members_html(Messaging& m, const std::vector<std::string>& members);

// `note` is plain text (escaped here).
std::string render_groups(Messaging& m, const std::optional<std::string>& note);
// `note_html` is placed as it is: callers build it from escaped parts.
std::string render_room(Messaging& m, const GroupRecord& g, const std::optional<std::string>& note_html);

// The members of a new group as POST /groups reads them: split at commas,
// semicolons and white space, adjacent repeats dropped, own handle added.
std::vector<std::string> group_members(const std::string& typed, const std::string& own_handle);

// The routes of these pages: GET /, /chat, /inbox, /groups, /room, /share;
// POST /groups and /room.
void register_page_routes(gateway::Routes& routes);

}  // namespace messaging
