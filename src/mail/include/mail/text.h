// Text helpers of the mail pages and routes: the program's URL percent
// coding, the short date of message lists, the From value of outgoing mail
// and the MIME type guessed from a file name. Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "mail/records.h"

namespace mail {

// Unreserved bytes (A-Z a-z 0-9 - . _ ~) copied, every other byte %XX.
std::string pct_encode(std::string_view text);
// %XX with two hex digits decoded, "+" a blank, anything else copied; the
// result read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string pct_decode(std::string_view text);

// "Mon, 05 Mar 2026 14:07:09 +0000" -> "05 Mar 2026 14:07:09"; at most
// 26 characters.
std::string short_date(std::string_view date);

// "{from_name} <{user}>" when the display name is not blank, else user.
std::string sender_line(const Account& a);

// A MIME type from the file name's extension; "application/octet-stream"
// when unknown.
std::string guess_mime(std::string_view file_name);

}  // namespace mail
