// Body text to UTF-8. Conversion never fails: unknown or missing charsets
// and bytes the charset does not allow degrade to a best reading rather
// than losing the body.
#pragma once

#include <string>
#include <string_view>

namespace sorvaline::translator::charset {

// `name` is the declared charset parameter (empty when none was declared).
std::string to_utf8(std::string_view bytes, std::string_view name);
// The same for bytes the caller gives up: when they are already the text
// (valid UTF-8, declared so or not at all) they come back without a copy.
std::string to_utf8(std::string&& bytes, std::string_view name);

// Keeps the converter of a charset loaded for the life of the process.
// The C library unloads a charset's converter when its last user closes
// it, and GMime opens and closes one per encoded word, so a message that
// mixes a few legacy charsets would reload shared objects over and over
// (milliseconds per header). At most a few dozen charsets are held.
void keep_loaded(std::string_view name);

// Holds the charsets named by the encoded words (=?charset?B?...?=) found
// in raw message bytes, before GMime decodes them.
void keep_loaded_for(std::string_view raw);

// windows-1252 as browsers read it (a superset of ISO-8859-1).
std::string from_windows_1252(std::string_view bytes);

}  // namespace sorvaline::translator::charset
