/*
 * Turns received bytes into a checked HTTP/1.x request head and then hands out its body piece by
 * piece. A caller runs find_head_end on its growing buffer until that gives a length, parses that
 * prefix with parse_request_head, and builds a BodyReader from the content_length and chunked
 * values that apply_framing settled. The reader pulls from a ByteSource and stops exactly at the
 * end of the body, so what follows can serve as the next request. Bad input comes back as a failed
 * result, and after a failed body read the reader stays failed.
 */
#include "gateway/http_parse.h"

#include <algorithm>
#include <cstring>
#include "base/ascii.h"
#include "base/decimal.h"

namespace gateway::http {
namespace {

bool is_tchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating NUL of its set, so a zero byte would pass as a token
  // character without the last test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(c); });
}

// Splits the head into lines; a line ends at LF, a CR before it is dropped.
std::vector<std::string_view> head_lines(std::string_view head) {
  // The lines are views into head, so its buffer must outlive them. A last line without LF is kept
  // as well.
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < head.size()) {
    std::size_t lf = head.find('\n', pos);
    std::size_t end = lf == std::string_view::npos ? head.size() : lf;
    std::string_view line = head.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return lines;
}

core::Result<std::uint64_t> parse_length(std::string_view v) {
  // At most 18 digits are let through, and the largest such number, 999999999999999999, fits in 64
  // bits.
  auto n = v.size() > 18 ? std::nullopt : base::parse_decimal<std::uint64_t>(v, UINT64_MAX, base::Sign::none);
  if (!n) return core::fail("bad content length");
  return *n;
}

// Settles how the body is delimited. Headers may come in any order, so the rules that join two of
// them are checked only after the loop.
core::Status apply_framing(RequestHead& h) {
  bool saw_te = false;
  for (const Header& hd : h.headers) {
    if (iequals(hd.name, "content-length")) {
      // A list of equal values ("5, 5") is one length; anything else is
      // the ambiguity request smuggling feeds on.
      std::string_view rest = hd.value;
      while (true) {
        std::size_t comma = rest.find(',');
        auto n = parse_length(base::trim(rest.substr(0, comma), base::kSpaceTab));
        if (!n.ok()) return n.take_error();
        // content_length survives from one header to the next, so separate lines of 5 and 6 fail
        // just as "5, 6" does.
        if (h.content_length && *h.content_length != *n) return core::fail("conflicting content lengths");
        h.content_length = *n;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    } else if (iequals(hd.name, "transfer-encoding")) {
      // A second Transfer-Encoding header or a list such as "gzip, chunked" is refused, since
      // BodyReader undoes chunking and nothing else.
      if (saw_te || base::ascii_lower(base::trim(hd.value, base::kSpaceTab)) != "chunked") return core::fail("unsupported transfer coding");
      saw_te = true;
      h.chunked = true;
    } else if (iequals(hd.name, "connection")) {
      std::string v = base::ascii_lower(hd.value);
      if (v.find("close") != std::string::npos) h.keep_alive = false;
      // Only HTTP/1.0 can be switched back on here, after parse_request_head turned its keep_alive
      // off; in HTTP/1.1 a "close" stands.
      if (v.find("keep-alive") != std::string::npos && h.minor_version == 0) h.keep_alive = true;
    } else if (iequals(hd.name, "expect")) {
      if (base::ascii_lower(base::trim(hd.value, base::kSpaceTab)) == "100-continue") h.expect_continue = true;
    }
  }
  if (h.chunked && h.content_length) return core::fail("both a content length and chunked coding");
  if (h.chunked && h.minor_version == 0) return core::fail("chunked coding in HTTP/1.0");
  return core::ok();
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) { return base::ascii_iequals(a, b); }

// Gives the offset just past the blank line that ends the head, or nothing while more bytes are
// needed. "GET / HTTP/1.1\r\n\r\n" gives 18. Blank lines before the request line don't end the
// head but count in the offset.
std::optional<std::size_t> find_head_end(std::string_view buf) {
  std::size_t pos = 0;
  bool seen_content = false;
  while (pos < buf.size()) {
    std::size_t lf = buf.find('\n', pos);
    if (lf == std::string_view::npos) return std::nullopt;
    std::size_t len = lf - pos;
    bool blank = len == 0 || (len == 1 && buf[pos] == '\r');
    pos = lf + 1;
    if (blank && seen_content) return pos;
    if (!blank) seen_content = true;
  }
  return std::nullopt;
}

core::Result<RequestHead> parse_request_head(std::string_view head) {
  if (head.size() > kMaxHeadBytes) return core::fail("request head too large");
  std::vector<std::string_view> lines = head_lines(head);
  std::size_t i = 0;
  while (i < lines.size() && lines[i].empty()) ++i;  // blank lines before the request
  if (i == lines.size()) return core::fail("empty request");

  RequestHead h;
  std::string_view line = lines[i++];
  std::size_t sp1 = line.find(' ');
  // A missing first space is carried on as npos, so the one test below catches a line with no
  // space and a line with one.
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return core::fail("bad request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method)) return core::fail("bad method");
  if (target.empty()) return core::fail("empty request target");
  // Read as unsigned so that bytes from 0x80 up don't turn negative and fall under the 0x20 bound;
  // they are accepted.
  for (unsigned char c : target) {
    if (c <= 0x20 || c == 0x7f) return core::fail("bad byte in request target");
  }
  if (version == "HTTP/1.1") {
    h.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    h.minor_version = 0;
    h.keep_alive = false;
  } else {
    return core::fail("unsupported http version");
  }
  h.method = std::string(method);
  h.target = std::string(target);

  for (; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.empty()) break;
    if (l.front() == ' ' || l.front() == '\t') return core::fail("folded header line");
    std::size_t colon = l.find(':');
    if (colon == std::string_view::npos) return core::fail("header line without a colon");
    std::string_view name = l.substr(0, colon);
    // The name is not trimmed, so "Host : x" fails here: a space is no token character.
    if (!is_token(name)) return core::fail("bad header name");
    std::string_view value = base::trim(l.substr(colon + 1), base::kSpaceTab);
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return core::fail("bad byte in header value");
    }
    if (h.headers.size() == kMaxHeaders) return core::fail("too many headers");
    h.headers.push_back(Header{std::string(name), std::string(value)});
  }
  // Must come last: it needs every header and the minor version.
  if (auto st = apply_framing(h); !st.ok()) return st.take_error();
  return h;
}

std::string over_cap_text(std::size_t cap) {
  return "the body is larger than the limit of " + std::to_string(cap) + " bytes";
}

BodyReader::BodyReader(ByteSource& src, std::optional<std::uint64_t> content_length, bool chunked)
    : src_(src), length_(content_length), chunked_(chunked) {
  if (chunked_) {
    left_ = 0;
  } else {
    // With neither a length nor chunked coding the body is empty and the reader is done at once.
    left_ = length_.value_or(0);
    done_ = left_ == 0;
  }
}

// Reads a single byte so that a line never swallows the chunk data behind it, which must go to the
// caller's buffer.
core::Result<char> BodyReader::read_byte() {
  char c;
  auto n = src_.read_some(&c, 1);
  if (!n.ok()) return n.take_error();
  if (*n == 0) return core::fail("the connection closed inside the body");
  return c;
}

core::Result<std::string> BodyReader::read_line(std::size_t max) {
  std::string line;
  while (true) {
    auto c = read_byte();
    if (!c.ok()) return c.take_error();
    if (*c == '\n') break;
    // A CR before the LF counts towards max, the LF does not.
    if (line.size() == max) return core::fail("chunk line too long");
    line.push_back(*c);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Delivers at most one chunk's data per call, and 0 only after the last chunk. n must not be 0,
// which would look like a closed connection; read sees to that.
core::Result<std::size_t> BodyReader::read_chunked(char* p, std::size_t n) {
  if (!in_chunk_) {
    auto line = read_line(1024);
    if (!line.ok()) return line.take_error();
    std::string_view size = *line;
    size = size.substr(0, size.find(';'));
    size = base::trim(size, base::kSpaceTab);
    // Fifteen hex digits are 60 bits, so the sum below cannot overflow.
    if (size.empty() || size.size() > 15) return core::fail("bad chunk size");
    std::uint64_t v = 0;
    for (char c : size) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
      else return core::fail("bad chunk size");
      // "1a" gives 1, then 1 * 16 + 10 = 26.
      v = v * 16 + static_cast<std::uint64_t>(d);
    }
    if (v == 0) {
      // Trailer lines up to the blank line; their content is not used.
      for (std::size_t k = 0;; ++k) {
        if (k == kMaxHeaders) return core::fail("too many trailer lines");
        auto t = read_line(8192);
        if (!t.ok()) return t.take_error();
        if (t->empty()) break;
      }
      done_ = true;
      return std::size_t{0};
    }
    left_ = v;
    in_chunk_ = true;
  }
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
  auto got = src_.read_some(p, want);
  if (!got.ok()) return got.take_error();
  if (*got == 0) return core::fail("the connection closed inside the body");
  left_ -= *got;
  if (left_ == 0) {
    // The line end is taken together with the chunk's last byte, so the next call starts on a size
    // line. If it is malformed, the call fails although data already lies in p.
    auto end = read_line(2);
    if (!end.ok()) return end.take_error();
    if (!end->empty()) return core::fail("chunk not followed by a line end");
    in_chunk_ = false;
  }
  return *got;
}

// Success with 0 means the end of the body, or that n was 0.
core::Result<std::size_t> BodyReader::read(char* p, std::size_t n) {
  if (failed_) return core::fail("the body could not be read");
  if (done_ || n == 0) return std::size_t{0};
  core::Result<std::size_t> r = std::size_t{0};
  if (chunked_) {
    // Skip empty reads that only consumed chunk framing.
    do {
      r = read_chunked(p, n);
    } while (r.ok() && *r == 0 && !done_);
  } else {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_));
    r = src_.read_some(p, want);
    if (r.ok() && *r == 0) r = core::fail("the connection closed inside the body");
    if (r.ok()) {
      left_ -= *r;
      done_ = left_ == 0;
    }
  }
  // After a failure the position within the framing is unknown, and a later read could take data
  // for a chunk size.
  if (!r.ok()) failed_ = true;
  return r;
}

core::Result<std::string> BodyReader::read_all(std::size_t cap) {
  if (length_ && *length_ > cap) {
    // Refused before a byte is read: the claimed size alone is too much.
    over_cap_ = true;
    return core::fail(over_cap_text(cap));
  }
  std::string out;
  char buf[16384];
  while (!done_) {
    auto n = read(buf, sizeof buf);
    if (!n.ok()) return n.take_error();
    if (*n == 0) break;
    // A chunked body announces no total, so it is counted as it arrives. Exactly cap bytes are
    // accepted, and over_cap_ lets the caller tell this refusal from a broken connection.
    if (out.size() + *n > cap) {
      over_cap_ = true;
      return core::fail(over_cap_text(cap));
    }
    out.append(buf, *n);
  }
  return out;
}

}  // namespace gateway::http
