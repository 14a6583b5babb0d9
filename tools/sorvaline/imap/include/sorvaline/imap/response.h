// IMAP server responses: framing (a line plus any literals it announces) and
// parsing into a small value tree. Everything the server sends is untrusted:
// sizes are bounded, nesting is bounded, and malformed input gives an error
// text rather than a crash.
//
// Pure functions and plain values; no state is shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sorvaline::imap {

// Bounds on what one response may make us hold.
inline constexpr std::size_t kMaxLineBytes = 1 << 20;          // one text line
inline constexpr std::size_t kMaxLiteralBytes = 256u << 20;    // one literal
inline constexpr std::size_t kMaxResponseBytes = 512u << 20;   // line + literals
inline constexpr int kMaxDepth = 48;                           // list nesting

// One data item of a response: an atom (also numbers and flags such as
// \Seen or BODY[]), a string (quoted or literal), NIL, or a parenthesised list.
struct Value {
  enum class Kind { atom, string, nil, list };
  Kind kind = Kind::nil;
  std::string text;           // atom or string contents
  std::vector<Value> items;   // list members

  bool is_atom() const { return kind == Kind::atom; }
  bool is_string() const { return kind == Kind::string; }
  bool is_nil() const { return kind == Kind::nil; }
  bool is_list() const { return kind == Kind::list; }
  // An atom or string as text; NIL as empty.
  bool is_text() const { return kind == Kind::atom || kind == Kind::string; }
  // An atom that is a decimal number fitting 32 bits.
  std::optional<uint32_t> number() const;
};

struct Response {
  enum class Kind { untagged, tagged, continuation };
  Kind kind = Kind::untagged;
  std::string tag;           // tagged responses only
  // Status responses (OK, NO, BAD, BYE, PREAUTH), upper-cased; empty otherwise.
  std::string status;
  std::string code;          // response code inside [...], without brackets
  std::string text;          // human-readable text after a status / after "+"
  // Data responses: "5 EXISTS" gives number 5, name "EXISTS";
  // "LIST (...) ..." gives name "LIST" and the values after it.
  std::optional<uint32_t> number;
  std::string name;          // upper-cased
  std::vector<Value> values;
};

// One response as framed with its literals held apart: `text` is the
// response without the literals' bytes (each announcement "{N}\r\n"
// stays), `literals` those bytes in order. A message body then goes from
// the reads into a string of its own and into the parsed value without
// being copied again.
struct Framed {
  std::string text;
  std::vector<std::string> literals;
};

// Parses one framed response (CRLF-terminated line with its literals, as
// read_response returns it).
core::Result<Response> parse_response(std::string_view raw);
// The same for a response framed with its literals apart; string values
// take the literals' bytes over instead of copying them.
core::Result<Response> parse_response(Framed&& framed);

// Reads one whole response from `read_some`, which fills a buffer and
// returns the byte count (0 = the server closed the connection) or an error.
// `pending` holds bytes read past the previous response; it is updated.
using ReadSome = std::function<core::Result<std::size_t>(char* buf, std::size_t cap)>;
core::Result<std::string> read_response(const ReadSome& read_some, std::string& pending);

// Bytes read from the server and not yet framed; `start` marks where the
// next response begins, so framing many short responses does not move the
// rest of the buffer each time.
struct ReadBuffer {
  std::string data;
  std::size_t start = 0;
  bool empty() const { return start >= data.size(); }
};
core::Result<std::string> read_response(const ReadSome& read_some, ReadBuffer& buf);

core::Result<Framed> read_framed(const ReadSome& read_some, ReadBuffer& buf);
// The response as one text, each literal back behind its announcement.
std::string joined(const Framed& f);

// Frames every complete response in `bytes` (for tests and the fuzz target);
// an incomplete tail gives an error.
core::Result<std::vector<std::string>> split_responses(std::string_view bytes);

// Tokenises a sequence of values (the part of a response after its name).
core::Result<std::vector<Value>> parse_values(std::string_view text);

// --- interpreting data responses -------------------------------------------

// The STATUS data of one folder; an item the server did not send is empty.
struct FolderStatus {
  std::optional<uint32_t> messages, uidnext, uidvalidity;
  std::optional<uint64_t> highestmodseq;
  bool operator==(const FolderStatus&) const = default;
};

struct ListEntry {
  std::vector<std::string> attributes;  // as sent, e.g. "\\HasNoChildren"
  std::string delimiter;                // empty when NIL
  std::string name;                     // as the server sent it (no UTF-7 decoding)
  std::optional<FolderStatus> status;   // when asked for and sent once (LIST-STATUS)
};
core::Result<ListEntry> list_entry(const Response& r);

// "* STATUS name (MESSAGES 3 UIDNEXT 4 ...)": the folder name and its data.
// Items this client does not read are passed over; a known item without a
// number, or a name or list out of shape, is an error.
struct StatusEntry {
  std::string name;
  FolderStatus status;
};
core::Result<StatusEntry> status_entry(const Response& r);

struct Address {
  std::optional<std::string> name, route, mailbox, host;
};
struct Envelope {
  std::optional<std::string> date, subject;
  std::vector<Address> from;
  bool has_from = false;
};
struct FetchData {
  uint32_t seq = 0;
  std::optional<uint32_t> uid;
  std::optional<std::vector<std::string>> flags;
  std::optional<Envelope> envelope;
  std::optional<std::string> body;   // BODY[] contents
  std::optional<uint32_t> size;      // RFC822.SIZE
};
core::Result<FetchData> fetch_data(const Response& r);
// The same, taking the body out of the response instead of copying it.
core::Result<FetchData> fetch_data(Response&& r);

// An IMAP quoted string of `text` (for command arguments); texts holding a
// CR, LF or NUL cannot be quoted and need a literal (see needs_literal).
std::string quote(std::string_view text);
bool needs_literal(std::string_view text);

}  // namespace sorvaline::imap
