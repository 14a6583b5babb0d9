// Small stateless helpers every part of the program uses: the one HTML
// escaper, the record coordinate text "c.z.y.x", random bytes from the
// system's random device, and the clock. All may run on any thread at once
// (the random-device seam excepted, which tests set before use).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "tovucoords/czyx.h"

namespace core {

// "1 message", "3 messages": a count as a person reads it.
std::string count_of(std::uint64_t n, std::string_view one, std::string_view many);

// Replaces & < > " ' with &amp; &lt; &gt; &quot; &#39; and nothing else.
std::string html_escape(std::string_view text);
// The same, appended to a page being written (no string per value).
void append_html_escaped(std::string& out, std::string_view text);

// Room for at least `bytes` in a page about to be written; room of some
// MiB is asked for in huge pages, so that writing it faults once per 2 MiB
// instead of once per 4 KiB (a large folder's page is tens of MB of fresh
// memory, and on a virtual machine each fault is dear).
void reserve_page(std::string& page, std::size_t bytes);
// Has the system write the `bytes` at `at` once (from /dev/zero), so that
// its first copy out of them, a socket send of a page written there, costs
// no more than the next one. On a virtual machine the system's first touch
// of memory the process only ever wrote itself costs a fault per page: a
// 16 MB page sent from such memory took 40-85 ms, from memory the system
// had written 4-6 ms. Leaves zeros; whether every byte was written.
bool ready_for_sending(char* at, std::size_t bytes);

// The program's URL percent coding of a query value: every byte other than
// A-Z a-z 0-9 - . _ ~ becomes "%" and two upper-case hex digits.
std::string pct_encode(std::string_view text);

// Exactly four "."-separated parts, each an optional "+" and decimal digits
// of value 0..255 (leading zeros allowed, no white space). Errors:
//   "\"1.2.3\" is not c.z.y.x"
//   "\"1.2.3.256\": \"256\" is not 0..=255"
Result<tovucoords::Czyx> parse_coord(std::string_view text);

// "70.0.0.3".
std::string coord_str(tovucoords::Czyx at);

// n bytes read from /dev/urandom; a failure carries the system's error text.
// Nothing else is ever used in its place.
Result<std::vector<std::uint8_t>> random_bytes(std::size_t n);

// Test seam: the device random_bytes reads ("" restores /dev/urandom).
void set_random_device(std::string path);

// The cores the calling thread may run on (its CPU affinity), at least 1;
// the machine's count when the affinity cannot be read.
std::size_t usable_cores();

// Seconds since the Unix epoch (0 when the clock is earlier).
std::uint64_t now_secs();

}  // namespace core
