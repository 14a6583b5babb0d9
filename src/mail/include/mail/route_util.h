// Small pieces the mail routes share: the plane number of a form or query
// value, form values, the bounded server settings of the routes that talk
// to an account's server, and a plain framed note page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/gateway.h"
#include "mail/records.h"
#include "shell/app.h"
#include "sorvaline/sync/session.h"

namespace mail::detail {

// A decimal 0..255 with an optional leading "+", after trimming.
std::optional<std::uint8_t> plane_value(std::string_view text);

// The note as a paragraph ("errnote" for an error); "" for no note.
std::string note_block(const std::string& note, bool err);

// A framed page with a title, the note and the way back to the folder.
std::string simple_page(shell::App& app, const std::string& title, const std::string& note, bool err,
                        std::optional<std::uint8_t> folder);

// How the routes reach an account's server: certificates checked, never in
// the clear, and every step bounded, since some calls run while the store
// lock is held and every other store user waits for them.
sorvaline::sync::ServerSettings bounded_server(const Account& a);

// The value of a form field, "" when it was not sent.
std::string form_get(const Form& form, const char* key);

// Whether any field of the form is longer than an action form ever sends.
bool over_long(const Form& form);

void register_action_routes(gateway::Routes& routes);

}  // namespace mail::detail
