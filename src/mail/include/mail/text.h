// Text helpers of the mail pages and routes: the program's URL percent
// coding, the short date of message lists, the From value of outgoing mail
// and the MIME type guessed from a file name. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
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

// A message's date as seconds since 1970 in UTC, from the mail form
// ("Mon, 05 Mar 2026 14:07:09 +0000", the weekday, seconds and zone
// optional, obsolete zone names read) or the program's own
// "05-Mar-2026 14:07:09 +0000"; nothing when no day, month and year read.
std::optional<std::int64_t> date_secs(std::string_view date);

// "{from_name} <{address}>" when the display name is not blank, else the
// address; the address is `sending_address`.
std::string sender_line(const Account& a);
// The account's sending address, else its login.
std::string sending_address(const Account& a);

// An error of a mail server connection, with what to do appended when it
// is a certificate this machine does not trust (the error arrives as text:
// a sync's summary, the engine program's log); other errors unchanged.
std::string with_certificate_advice(std::string error);

// A MIME type from the file name's extension; "application/octet-stream"
// when unknown.
std::string guess_mime(std::string_view file_name);

// A form value that becomes a header of outgoing mail: line breaks and
// tabs become blanks, every other control character (C0, DEL, C1) is
// dropped, so no value can end its header line or start another.
std::string header_clean(std::string_view value);
// An attachment's file name: header_clean, and no double quotes or
// backslashes, which would end or escape the quoted file name parameter.
std::string file_name_clean(std::string_view name);

}  // namespace mail
