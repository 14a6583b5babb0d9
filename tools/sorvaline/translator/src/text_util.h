// Small text helpers shared by the translator's modules: UTF-8 repair and
// cutting, Unicode white-space trimming and ASCII-only case folding (mail
// text tests fold only A to Z).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include "base/ascii.h"
#include "base/utf8.h"

namespace sorvaline::translator::text {

// Valid UTF-8 as is; every invalid sequence becomes one U+FFFD (the
// maximal-subpart rule, as common lossy decoders do).
using base::utf8_lossy;
inline bool is_valid_utf8(std::string_view bytes) { return base::valid_utf8(bytes); }

// Appends the UTF-8 form of a scalar value.
using base::append_utf8;

// The longest prefix of at most `max` bytes that ends on a character
// boundary of valid UTF-8 text.
std::string_view cut_utf8(std::string_view s, std::size_t max);

using base::is_unicode_space;
inline std::string_view trim_ws(std::string_view s) { return base::trim_unicode(s); }
inline std::string_view trim_ws_start(std::string_view s) { return base::trim_unicode_start(s); }
inline std::string_view trim_ws_end(std::string_view s) { return base::trim_unicode_end(s); }

using base::ascii_lower;
bool starts_with_ci(std::string_view s, std::string_view prefix);
bool contains_ci(std::string_view s, std::string_view needle);
// First position at or after `from` where `needle` (lower-case ASCII)
// occurs with ASCII case ignored; npos when it does not.
std::size_t find_ci(std::string_view s, std::string_view needle, std::size_t from);

}  // namespace sorvaline::translator::text
