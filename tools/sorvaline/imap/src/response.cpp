// IMAP response framing and parsing. The grammar is the small subset of
// RFC 3501 that the client's commands provoke, read leniently where a server
// may say more than we asked (unknown response names, unknown FETCH items),
// and strictly where a mistake would misplace data (literals, lists).
#include "sorvaline/imap/response.h"

#include <algorithm>
#include <charconv>
#include "base/ascii.h"
#include "base/decimal.h"

namespace sorvaline::imap {
namespace {

using base::ascii_iequals;
using base::ascii_upper;

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (s.size() > 19) return std::nullopt;
  return base::parse_decimal<uint64_t>(s, UINT64_MAX, base::Sign::none);
}

// The literal announced at the end of a line ("... {123}" or "{123+}"), if any.
std::optional<uint64_t> trailing_literal(std::string_view line) {
  if (line.empty() || line.back() != '}') return std::nullopt;
  std::size_t open = line.rfind('{');
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view digits = line.substr(open + 1, line.size() - open - 2);
  if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
  return parse_u64(digits);
}

bool is_atom_char(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return false;
  return c != '(' && c != ')' && c != '"' && c != '{';
}

class Tokenizer {
 public:
  // With `literals`, the text holds only the announcements and each
  // literal's bytes are taken from there, in order.
  explicit Tokenizer(std::string_view s, std::vector<std::string>* literals = nullptr)
      : s_(s), literals_(literals) {}

  core::Result<std::vector<Value>> values_until_end() {
    std::vector<Value> out;
    for (;;) {
      skip_spaces();
      if (at_end()) return out;
      auto v = value(0);
      if (!v) return v.take_error();
      out.push_back(std::move(v.value()));
    }
  }

 private:
  bool at_end() const {
    return pos_ >= s_.size() || (s_[pos_] == '\r' && pos_ + 2 == s_.size() && s_[pos_ + 1] == '\n');
  }
  void skip_spaces() {
    while (pos_ < s_.size() && s_[pos_] == ' ') ++pos_;
  }

  core::Result<Value> value(int depth) {
    if (pos_ >= s_.size()) return core::fail("the server's response ended inside a value");
    char c = s_[pos_];
    if (c == '(') return list(depth);
    if (c == '"') return quoted();
    if (c == '{') return literal();
    return atom();
  }

  core::Result<Value> list(int depth) {
    if (depth >= kMaxDepth) return core::fail("the server's response nests lists too deeply");
    ++pos_;  // '('
    Value v;
    v.kind = Value::Kind::list;
    for (;;) {
      skip_spaces();
      if (pos_ >= s_.size() || at_end()) return core::fail("the server's response has an unclosed list");
      if (s_[pos_] == ')') {
        ++pos_;
        return v;
      }
      auto item = value(depth + 1);
      if (!item) return item.take_error();
      v.items.push_back(std::move(item.value()));
    }
  }

  core::Result<Value> quoted() {
    ++pos_;  // opening quote
    Value v;
    v.kind = Value::Kind::string;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return v;
      if (c == '\r' || c == '\n') break;
      if (c == '\\') {
        if (pos_ >= s_.size()) break;
        c = s_[pos_++];
      }
      v.text.push_back(c);
    }
    return core::fail("the server's response has an unterminated quoted string");
  }

  core::Result<Value> literal() {
    std::size_t close = s_.find('}', pos_);
    if (close == std::string_view::npos) return core::fail("the server's response has a broken literal");
    std::string_view digits = s_.substr(pos_ + 1, close - pos_ - 1);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    auto n = parse_u64(digits);
    if (!n) return core::fail("the server's response has a broken literal");
    if (close + 3 > s_.size() || s_.substr(close + 1, 2) != "\r\n")
      return core::fail("the server's response has a broken literal");
    std::size_t start = close + 3;
    if (literals_) {
      if (next_literal_ >= literals_->size() || (*literals_)[next_literal_].size() != *n)
        return core::fail("the server's response has a broken literal");
      Value v;
      v.kind = Value::Kind::string;
      v.text = std::move((*literals_)[next_literal_++]);
      pos_ = start;
      return v;
    }
    if (*n > s_.size() - start)
      return core::fail("the server's response ended inside a literal");
    Value v;
    v.kind = Value::Kind::string;
    v.text.assign(s_.substr(start, static_cast<std::size_t>(*n)));
    pos_ = start + static_cast<std::size_t>(*n);
    return v;
  }

  core::Result<Value> atom() {
    std::size_t start = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '[') {
        // Section specifiers such as BODY[HEADER.FIELDS (FROM TO)] hold
        // spaces and parentheses; they belong to the atom.
        std::size_t close = s_.find(']', pos_);
        std::size_t eol = s_.find("\r\n", pos_);
        if (close == std::string_view::npos || (eol != std::string_view::npos && close > eol))
          return core::fail("the server's response has an unclosed section");
        pos_ = close + 1;
        continue;
      }
      if (c == ']' || !is_atom_char(c)) break;
      ++pos_;
    }
    if (pos_ == start) return core::fail("the server's response holds an unexpected character");
    Value v;
    std::string_view text = s_.substr(start, pos_ - start);
    if (ascii_iequals(text, "NIL")) {
      v.kind = Value::Kind::nil;
    } else {
      v.kind = Value::Kind::atom;
      v.text.assign(text);
    }
    return v;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<std::string>* literals_;
  std::size_t next_literal_ = 0;
};

bool is_status(std::string_view word) {
  return ascii_iequals(word, "OK") || ascii_iequals(word, "NO") || ascii_iequals(word, "BAD") ||
         ascii_iequals(word, "BYE") || ascii_iequals(word, "PREAUTH");
}

std::string_view strip_crlf(std::string_view s) {
  if (s.size() >= 2 && s.substr(s.size() - 2) == "\r\n") s.remove_suffix(2);
  return s;
}

// Splits the next space-separated word off `rest`.
std::string_view next_word(std::string_view& rest) {
  std::size_t sp = rest.find(' ');
  std::string_view w = rest.substr(0, sp);
  rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  return w;
}

void parse_status_tail(std::string_view rest, Response& r) {
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    if (close != std::string_view::npos) {
      r.code.assign(rest.substr(1, close - 1));
      rest = rest.substr(close + 1);
    }
  }
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  r.text.assign(rest);
}

std::optional<std::string> opt_text(const Value& v) {
  if (v.is_text()) return v.text;
  return std::nullopt;
}

}  // namespace

std::optional<uint32_t> Value::number() const {
  if (kind != Kind::atom) return std::nullopt;
  auto v = parse_u64(text);
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

namespace {

core::Error closed() { return core::fail(core::ErrorKind::closed, "the server closed the connection"); }

// Reads a literal's remaining bytes straight into its string, so each body
// byte is copied once after the transport. The string grows a slice at a
// time: growing zeroes the new bytes, a slice is zeroed once and filled by
// the reads that follow while it is still in cache, and a server that
// stops sending leaves at most one slice unfilled.
core::Status read_literal_rest(const ReadSome& read_some, std::string& bytes, std::size_t n) {
  constexpr std::size_t kSlice = 256 * 1024;
  std::size_t filled = bytes.size();
  while (filled < n) {
    if (filled == bytes.size()) bytes.resize(filled + std::min(n - filled, kSlice));
    auto got = read_some(bytes.data() + filled, bytes.size() - filled);
    if (!got) return got.take_error();
    if (got.value() == 0) return closed();
    filled += std::min(got.value(), bytes.size() - filled);
  }
  return core::ok();
}

}  // namespace

core::Result<Framed> read_framed(const ReadSome& read_some, ReadBuffer& buf) {
  std::string& data = buf.data;
  Framed f;
  // `buf.start` is where the part of the response not yet taken into `f`
  // begins; `line_start` the current text line, `scan` where the search
  // for CRLF resumes.
  std::size_t line_start = buf.start, scan = buf.start, held = 0;  // held: literal bytes so far
  // Before reading more, drop what is already taken: only the unframed
  // tail moves, once per read rather than once per response.
  auto compact = [&] {
    if (buf.start == 0) return;
    data.erase(0, buf.start);
    line_start -= buf.start;
    scan -= buf.start;
    buf.start = 0;
  };
  // Line bytes land in a scratch buffer and only what came is appended
  // (making the text longer first would zero bytes a read mostly leaves
  // unused). They are read a little at a time: what follows a line that
  // announces a literal is that literal, best read into its own string.
  // With TLS reading ahead, a small read mostly costs no system call.
  auto read_more = [&]() -> core::Status {
    char chunk[1024];
    auto n = read_some(chunk, sizeof chunk);
    if (!n) return n.take_error();
    if (n.value() == 0) return closed();
    data.append(chunk, n.value());
    return core::ok();
  };
  for (;;) {
    std::size_t eol = data.find("\r\n", scan);
    if (eol != std::string::npos) {
      std::string_view line(data.data() + line_start, eol - line_start);
      auto lit = trailing_literal(line);
      f.text.append(data, buf.start, eol + 2 - buf.start);
      buf.start = eol + 2;
      if (!lit) {
        if (buf.start == data.size()) {
          data.clear();
          buf.start = 0;
        }
        return f;
      }
      if (*lit > kMaxLiteralBytes) return core::fail("the server announced a literal larger than 256 MiB");
      const auto n = static_cast<std::size_t>(*lit);
      if (f.text.size() + held + n > kMaxResponseBytes)
        return core::fail("the server sent a response larger than 512 MiB");
      // The literal's own string, room for it asked once (up to a bound,
      // so a false announcement costs address space, not memory). What the
      // buffer already holds is copied; the rest is read into the string.
      std::string bytes;
      bytes.reserve(std::min<std::size_t>(n, 8u << 20));
      std::size_t have = std::min(n, data.size() - buf.start);
      bytes.assign(data, buf.start, have);
      buf.start += have;
      if (buf.start == data.size()) {
        data.clear();
        buf.start = 0;
      }
      CORE_TRY(read_literal_rest(read_some, bytes, n));
      held += n;
      f.literals.push_back(std::move(bytes));
      line_start = scan = buf.start;
      continue;
    }
    if (data.size() - line_start > kMaxLineBytes) return core::fail("the server sent a line longer than 1 MiB");
    compact();
    scan = data.size() > line_start ? data.size() - 1 : line_start;
    CORE_TRY(read_more());
  }
}

std::string joined(const Framed& f) {
  std::size_t size = f.text.size();
  for (const auto& l : f.literals) size += l.size();
  std::string out;
  out.reserve(size);
  std::size_t k = 0, pos = 0;
  while (pos < f.text.size()) {
    std::size_t eol = f.text.find("\r\n", pos);
    std::size_t end = eol == std::string::npos ? f.text.size() : eol + 2;
    out.append(f.text, pos, end - pos);
    if (eol != std::string::npos && k < f.literals.size() &&
        trailing_literal(std::string_view(f.text).substr(pos, eol - pos)))
      out += f.literals[k++];
    pos = end;
  }
  return out;
}

core::Result<std::string> read_response(const ReadSome& read_some, ReadBuffer& buf) {
  auto f = read_framed(read_some, buf);
  if (!f) return f.take_error();
  if (f->literals.empty()) return std::move(f->text);
  return joined(f.value());
}

core::Result<std::string> read_response(const ReadSome& read_some, std::string& pending) {
  ReadBuffer buf{std::move(pending), 0};
  auto r = read_response(read_some, buf);
  pending = buf.data.substr(buf.start);
  return r;
}

core::Result<std::vector<std::string>> split_responses(std::string_view bytes) {
  std::string pending(bytes);
  std::vector<std::string> out;
  ReadSome none = [](char*, std::size_t) -> core::Result<std::size_t> { return std::size_t{0}; };
  while (!pending.empty()) {
    auto r = read_response(none, pending);
    if (!r) return r.take_error();
    out.push_back(std::move(r.value()));
  }
  return out;
}

core::Result<std::vector<Value>> parse_values(std::string_view text) {
  return Tokenizer(text).values_until_end();
}

namespace {

// With `literals`, a response whose text is read as free text (a status,
// a continuation, an extension) sets `free_text` and fails: its literals
// belong inside that text, and the caller parses it joined.
core::Result<Response> parse_framed(std::string_view raw, std::vector<std::string>* literals, bool& free_text);

}  // namespace

core::Result<Response> parse_response(std::string_view raw) {
  bool unused = false;
  return parse_framed(raw, nullptr, unused);
}

core::Result<Response> parse_response(Framed&& framed) {
  if (framed.literals.empty()) return parse_response(framed.text);
  bool as_text = false;
  auto r = parse_framed(framed.text, &framed.literals, as_text);
  if (!as_text) return r;
  return parse_response(joined(framed));
}

namespace {

core::Result<Response> parse_framed(std::string_view raw, std::vector<std::string>* literals, bool& free_text) {
  const bool apart = literals && !literals->empty();
  auto as_text = [&] {
    free_text = true;
    return core::fail("the response is read as text");
  };
  if (raw.size() < 2 || raw.substr(raw.size() - 2) != "\r\n")
    return core::fail("the server's response is not a complete line");
  Response r;
  if (raw.front() == '+') {
    if (apart) return as_text();
    r.kind = Response::Kind::continuation;
    std::string_view rest = strip_crlf(raw.substr(1));
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    r.text.assign(rest);
    return r;
  }
  std::string_view rest = raw;
  std::string_view first = next_word(rest);
  if (first == "*") {
    r.kind = Response::Kind::untagged;
  } else {
    if (first.empty() || first.find_first_of("\r\n") != std::string_view::npos)
      return core::fail("the server's response has no tag");
    r.kind = Response::Kind::tagged;
    r.tag.assign(first);
  }
  std::string_view word = next_word(rest);
  word = strip_crlf(word);
  if (is_status(word)) {
    if (apart) return as_text();
    r.status = ascii_upper(word);
    // Status text is free text; literals never occur in it.
    parse_status_tail(strip_crlf(rest), r);
    return r;
  }
  if (r.kind == Response::Kind::tagged) return core::fail("the server sent a tagged response without a status");
  if (word.empty()) return core::fail("the server sent an empty untagged response");
  auto num = parse_u64(word);
  if (num) {
    if (*num > UINT32_MAX) return core::fail("the server sent a message number out of range");
    r.number = static_cast<uint32_t>(*num);
    word = strip_crlf(next_word(rest));
    if (word.empty()) return core::fail("the server sent a number without a response name");
  }
  r.name = ascii_upper(word);
  // A response that may fall back to free text keeps its literals until it
  // parsed (those are small and rare); the others give theirs up.
  const bool strict = r.name == "FETCH" || r.name == "LIST" || r.name == "LSUB";
  std::vector<std::string> copies;
  if (apart && !strict) copies = *literals;
  auto values = Tokenizer(rest, apart && !strict ? &copies : literals).values_until_end();
  if (values) {
    r.values = std::move(values.value());
  } else if (strict) {
    return core::fail(values.error());
  } else {
    if (apart) return as_text();
    r.text.assign(strip_crlf(rest));  // an extension we do not read
  }
  return r;
}

}  // namespace

core::Result<ListEntry> list_entry(const Response& r) {
  if (r.values.size() < 3 || !r.values[0].is_list())
    return core::fail("the server sent a malformed LIST answer");
  ListEntry e;
  for (const auto& a : r.values[0].items) {
    if (!a.is_atom()) return core::fail("the server sent a malformed LIST answer");
    e.attributes.push_back(a.text);
  }
  if (r.values[1].is_text()) e.delimiter = r.values[1].text;
  else if (!r.values[1].is_nil()) return core::fail("the server sent a malformed LIST answer");
  if (!r.values[2].is_text()) return core::fail("the server sent a malformed LIST answer");
  e.name = r.values[2].text;
  return e;
}

core::Result<StatusEntry> status_entry(const Response& r) {
  auto bad = [] { return core::fail("the server sent a malformed STATUS answer"); };
  if (r.name != "STATUS" || r.values.size() != 2 || !r.values[0].is_text() || !r.values[1].is_list()) return bad();
  StatusEntry e;
  e.name = r.values[0].text;
  const auto& items = r.values[1].items;
  if (items.size() % 2 != 0) return bad();
  for (std::size_t i = 0; i < items.size(); i += 2) {
    if (!items[i].is_atom()) return bad();
    std::string k = ascii_upper(items[i].text);
    const Value& v = items[i + 1];
    if (k == "HIGHESTMODSEQ") {
      auto n = v.is_atom() ? parse_u64(v.text) : std::nullopt;
      if (!n) return bad();
      e.status.highestmodseq = n;
      continue;
    }
    std::optional<uint32_t>* slot = k == "MESSAGES" ? &e.status.messages
                                    : k == "UIDNEXT" ? &e.status.uidnext
                                    : k == "UIDVALIDITY" ? &e.status.uidvalidity
                                                         : nullptr;
    if (!slot) continue;
    *slot = v.number();
    if (!*slot) return bad();
  }
  return e;
}

namespace {

core::Result<std::vector<Address>> address_list(const Value& v, bool& present) {
  std::vector<Address> out;
  present = false;
  if (v.is_nil()) return out;
  if (!v.is_list()) return core::fail("the server sent a malformed envelope address");
  present = true;
  for (const auto& a : v.items) {
    if (!a.is_list() || a.items.size() != 4) return core::fail("the server sent a malformed envelope address");
    out.push_back(Address{opt_text(a.items[0]), opt_text(a.items[1]), opt_text(a.items[2]), opt_text(a.items[3])});
  }
  return out;
}

core::Result<Envelope> envelope(const Value& v) {
  if (!v.is_list() || v.items.size() < 10) return core::fail("the server sent a malformed envelope");
  Envelope e;
  e.date = opt_text(v.items[0]);
  e.subject = opt_text(v.items[1]);
  auto from = address_list(v.items[2], e.has_from);
  if (!from) return from.take_error();
  e.from = std::move(from.value());
  return e;
}

}  // namespace

core::Result<FetchData> fetch_data(Response&& r) {
  if (r.name != "FETCH" || !r.number || r.values.empty() || !r.values[0].is_list())
    return core::fail("the server sent a malformed FETCH answer");
  FetchData d;
  d.seq = *r.number;
  auto& items = r.values[0].items;
  if (items.size() % 2 != 0) return core::fail("the server sent a malformed FETCH answer");
  for (std::size_t i = 0; i < items.size(); i += 2) {
    const Value& key = items[i];
    Value& val = items[i + 1];
    if (!key.is_atom()) return core::fail("the server sent a malformed FETCH answer");
    std::string k = ascii_upper(key.text);
    if (k == "UID") {
      d.uid = val.number();
      if (!d.uid) return core::fail("the server sent a malformed UID");
    } else if (k == "FLAGS") {
      if (!val.is_list()) return core::fail("the server sent malformed FLAGS");
      std::vector<std::string> flags;
      for (const auto& f : val.items) {
        if (!f.is_atom()) return core::fail("the server sent malformed FLAGS");
        flags.push_back(f.text);
      }
      d.flags = std::move(flags);
    } else if (k == "RFC822.SIZE") {
      d.size = val.number();
      if (!d.size) return core::fail("the server sent a malformed RFC822.SIZE");
    } else if (k == "ENVELOPE") {
      auto e = envelope(val);
      if (!e) return e.take_error();
      d.envelope = std::move(e.value());
    } else if (k == "BODY[]" || k == "RFC822") {
      if (val.is_text()) d.body = std::move(val.text);  // bodies are large: moved, not copied
      else if (!val.is_nil()) return core::fail("the server sent a malformed message body");
    }
  }
  return d;
}

core::Result<FetchData> fetch_data(const Response& r) {
  Response copy = r;
  return fetch_data(std::move(copy));
}

bool needs_literal(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace sorvaline::imap
