// A few top-level members of a JSON object read without parsing the rest:
// other values are skipped by scanning (strings with memchr), so the big
// "html" and "text" values of a message record cost little more than a
// memory scan. Pure functions; malformed text gives false, never a throw.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace sorvaline::docs {

// Skips one JSON value starting at `i` (leading white space allowed).
bool skip_json_value(std::string_view s, std::size_t& i);

// Hands each top-level member of the object in `s` to `take`: the key as
// written (with its quotes) and the value's raw text. False when `s` is not
// one well-formed object (members handed over before that stay handed).
bool for_each_member(std::string_view s, const std::function<void(std::string_view key, std::string_view raw)>& take);

// Whether a key as for_each_member hands it over (quotes included) is the
// plain key `name`.
constexpr bool key_is(std::string_view quoted, std::string_view name) {
  return quoted.size() == name.size() + 2 && quoted.front() == '"' && quoted.back() == '"' &&
         quoted.substr(1, name.size()) == name;
}

}  // namespace sorvaline::docs
