// Text that may be placed into a page: valid UTF-8 without stray C0
// controls. Pure.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Whether a byte is a C0 control that text shown to a person must not
// carry: all of 0x00-0x1F except tab, line feed and carriage return.
inline bool is_stray_control(unsigned char b) { return b < 0x20 && b != '\t' && b != '\n' && b != '\r'; }

// The bytes with each maximal invalid UTF-8 subpart (as utf8_lossy) and
// each stray C0 control replaced by one U+FFFD; nothing is dropped.
std::string utf8_lossy_text(std::string_view bytes);

// Whether utf8_lossy_text would change nothing.
bool clean_text(std::string_view bytes);

}  // namespace base
