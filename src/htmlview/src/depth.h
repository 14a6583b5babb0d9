// A bound on how deep a message can nest elements before it is parsed.
//
// The parser checks element scope by walking its stack of open elements, so
// each tag costs time in proportion to the depth: 50,000 nested <div>s (a
// 250 KB message) take tens of seconds. Browsers stop nesting at 512; here
// start tags past the bound are dropped from the input (their text stays).
// The cleaner's output is safe for any input, so this rough reading of
// tags only decides how much of the message's shape survives.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace htmlview {

inline constexpr std::size_t kMaxDepth = 512;

// The input without the start tags that would nest deeper than `cap`, or
// nothing when no tag had to go.
std::optional<std::string> drop_deep_tags(std::string_view html, std::size_t cap = kMaxDepth);

}  // namespace htmlview
