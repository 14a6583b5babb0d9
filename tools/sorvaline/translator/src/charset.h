// Body text to UTF-8. Conversion never fails: unknown or missing charsets
// and bytes the charset does not allow degrade to a best reading rather
// than losing the body.
#pragma once

#include <string>
#include <string_view>

namespace sorvaline::translator::charset {

// `name` is the declared charset parameter (empty when none was declared).
std::string to_utf8(std::string_view bytes, std::string_view name);

// windows-1252 as browsers read it (a superset of ISO-8859-1).
std::string from_windows_1252(std::string_view bytes);

}  // namespace sorvaline::translator::charset
