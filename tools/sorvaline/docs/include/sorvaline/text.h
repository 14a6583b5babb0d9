// Small text helpers of the mail engine: ASCII case folding, Unicode white
// space trimming and lower-casing, UTF-8 character counting and cutting, the
// quoted debug form used in messages, and lossy UTF-8 display. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include "base/ascii.h"
#include "base/debug_form.h"
#include "base/utf8.h"

namespace sorvaline::text {

// Only A to Z are folded.
using base::ascii_iequals;
using base::ascii_lower;

// Trims Unicode white space (the White_Space property) at both ends.
// Bytes that are not valid UTF-8 are never treated as white space.
inline std::string_view trim(std::string_view s) { return base::trim_unicode(s); }

// Full Unicode lower-casing of UTF-8 text; invalid UTF-8 is left as is.
std::string unicode_lower(std::string_view s);

// Number of characters (code points) of valid UTF-8 text.
std::size_t char_count(std::string_view s);
// The first n characters, never cutting inside one.
std::string_view char_prefix(std::string_view s, std::size_t n);
// s followed by spaces up to at least `width` characters; never cut.
std::string pad_right(std::string_view s, std::size_t width);

using base::debug_quote;
using base::valid_utf8;
// Bytes shown as UTF-8, every maximal invalid sequence replaced by U+FFFD.
inline std::string lossy_utf8(std::string_view bytes) { return base::utf8_lossy(bytes); }

}  // namespace sorvaline::text
