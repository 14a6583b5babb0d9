// The IMAP command loop: one command at a time, untagged responses handed
// to the command that provoked them, and the stream kept in step even when
// an answer cannot be used (we read on to the tagged response).
#include "sorvaline/imap/client.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "base/ascii.h"
#include "base/decimal.h"
#include "core/crypto/bytes.h"

namespace sorvaline::imap {
namespace {

using base::ascii_iequals;
using base::ascii_upper;

// A server's SASL challenge, read leniently: white space is skipped and
// padding may be missing, since servers differ there and the strict reader
// would refuse what they send. Nothing on a character outside the alphabet.
std::optional<std::string> read_challenge(std::string_view in) {
  // Six bits arrive per character and a byte leaves as soon as eight are held. For "YWI=" the
  // values 24, 22 and 8 give 'a' after the second character and 'b' after the third; the two bits
  // left over are dropped.
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : in) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    int v = core::crypto::base64_value(c);
    // Padding may only be followed by more padding or white space, so a data character after "="
    // refuses the whole challenge.
    if (v < 0 || padding) return std::nullopt;
    // Old bits run off the top of acc. That does no harm, since at most 12 low bits are still
    // needed at this point.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

// True for an empty text too, which then travels as an empty quoted string. Space is accepted;
// control characters, DEL and bytes from 0x80 up are not.
bool plain_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
}

// Builds the error text for a refused command from the parts that are present, e.g. "NO
// [TRYCREATE] no such folder", or just "NO".
std::string status_text(const Response& r) {
  std::string out = r.status;
  if (!r.code.empty()) out += " [" + r.code + "]";
  if (!r.text.empty()) out += " " + r.text;
  return out;
}

// A command argument: a quoted string when it can be one, else a literal.
struct Piece {
  std::string text;
  bool literal = false;
};

// Needs a non-empty list whose last piece is text, and leaves it that way: after a literal it adds
// an empty text piece, so the caller can go on appending to out.back().
void add_astring(std::vector<Piece>& out, std::string_view value) {
  if (plain_ascii(value)) {
    out.back().text += quote(value);
  } else {
    out.push_back(Piece{std::string(value), true});
    out.push_back(Piece{});
  }
}

}  // namespace

Session::Session(std::unique_ptr<Transport> t) : t_(std::move(t)) {}
Session::~Session() = default;

core::Result<std::unique_ptr<Session>> Session::open(const Endpoint& endpoint) {
  auto t = connect(endpoint);
  if (!t) return t.take_error();
  // An endpoint without implicit TLS is always upgraded by STARTTLS before the session is handed
  // out; if the upgrade fails, open() fails.
  return over(std::move(t.value()), !endpoint.implicit_tls);
}

core::Result<std::unique_ptr<Session>> Session::over(std::unique_ptr<Transport> t, bool starttls) {
  std::unique_ptr<Session> s(new Session(std::move(t)));
  // The greeting has to be read before any command is sent. On failure the half-open session is
  // destroyed here along with its transport.
  CORE_TRY(s->greet(starttls));
  return s;
}

// Each tag differs from the earlier ones of this session, which is how the read loops tell the
// answer to their own command from another tagged line.
std::string Session::next_tag() { return "a" + std::to_string(++tag_counter_); }

// Starts the budget that read() enforces: one deadline, one byte count and one count of untagged
// responses for the whole exchange. Call it before the first read() of an exchange, or the old
// deadline and counts still apply. Without limits of its own the exchange uses the session's.
void Session::begin(std::string_view verb, const CommandLimits* limits) {
  ex_.verb = std::string(verb);
  ex_.limits = limits ? *limits : limits_;
  ex_.deadline = std::chrono::steady_clock::now() + ex_.limits.total;
  ex_.untagged = 0;
  ex_.bytes = 0;
}

namespace {
// "UID FETCH 1:5 (...)" -> "UID FETCH": never the arguments (LOGIN's password).
std::string verb_of(std::string_view cmd) {
  // The result ends up in error messages, so only the command word is kept. Without a second space
  // the UID form returns the whole text, as find() then gives npos.
  std::size_t sp = cmd.find(' ');
  std::string_view first = cmd.substr(0, sp);
  if (sp != std::string_view::npos && (first == "UID" || first == "uid")) {
    std::size_t sp2 = cmd.find(' ', sp + 1);
    return std::string(cmd.substr(0, sp2));
  }
  return std::string(first);
}

// Whole seconds read as "60 s"; anything else stays in milliseconds, so 1500 gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds t) {
  auto ms = t.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}
}  // namespace

// Reads one response within the budget set by begin(). A framing error, a parse error or a spent
// budget goes through fail_hard(), because the position in the stream is then no longer known.
core::Result<Response> Session::read() {
  if (broken_) return core::fail("the connection is no longer usable");
  // The transport's own time-out is remembered because the reads below may shorten it; it is put
  // back before returning.
  const Millis io = t_->read_timeout();
  Millis armed = io;
  std::string over;  // why the exchange was cut off
  auto read_some = [&](char* b, std::size_t n) -> core::Result<std::size_t> {
    // Each read waits at most what is left of the exchange's deadline, so
    // a server that trickles bytes cannot stretch it.
    auto left = std::chrono::duration_cast<Millis>(ex_.deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left already counts as expired.
    if (left.count() <= 0) {
      over = "the server did not finish answering " + ex_.verb + " within " + seconds_text(ex_.limits.total);
      return core::fail(over);
    }
    // With a 60 s time-out and 5 s left the read waits 5 s. A time-out of zero or less sets no
    // bound of its own, so the time left is used alone.
    Millis want = io.count() > 0 ? std::min(io, left) : left;
    if (want != armed) {
      t_->set_read_timeout(want);
      armed = want;
    }
    // Reached only when framing still needs bytes, so an answer of exactly max_bytes is accepted.
    if (ex_.bytes >= ex_.limits.max_bytes) {
      over = "the answer to " + ex_.verb + " is larger than " + std::to_string(ex_.limits.max_bytes) + " bytes";
      return core::fail(over);
    }
    // Asking for no more than the remaining budget keeps ex_.bytes from passing max_bytes: with
    // 900 of 1000 bytes used, at most 100 are requested.
    auto got = t_->read_some(b, std::min(n, ex_.limits.max_bytes - ex_.bytes));
    if (got) ex_.bytes += got.value();
    else if (got.kind() == core::ErrorKind::timeout && want < io) {
      // A time-out of a shortened wait means the deadline of the exchange ran out, so it is
      // reported as such. A time-out of the full wait is passed on unchanged.
      over = "the server did not finish answering " + ex_.verb + " within " + seconds_text(ex_.limits.total);
      return core::fail(over);
    }
    return got;
  };
  auto raw = read_framed(read_some, pending_);
  if (armed != io) t_->set_read_timeout(io);
  if (!raw) {
    fail_hard();
    // The reason noted by the lambda takes precedence over the error that came back through
    // read_framed().
    if (!over.empty()) return core::fail(over);
    return raw.take_error();
  }
  auto r = parse_response(std::move(raw.value()));
  if (!r) {
    fail_hard();
    return r.take_error();
  }
  // With a limit of N the response N + 1 fails. Tagged and continuation responses are not counted,
  // but the greeting is.
  if (r->kind == Response::Kind::untagged && ++ex_.untagged > ex_.limits.max_untagged) {
    fail_hard();
    return core::fail("the server sent more than " + std::to_string(ex_.limits.max_untagged) +
                      " untagged responses to " + ex_.verb);
  }
  note_capabilities(r.value());
  return r;
}

// Capabilities can come with any response, either as a response code or as an untagged CAPABILITY
// line, so read() passes every parsed response through here. A new list replaces the old one as a
// whole.
void Session::note_capabilities(const Response& r) {
  auto take = [this](std::string_view list) {
    caps_.clear();
    std::string_view rest = list;
    while (!rest.empty()) {
      std::size_t sp = rest.find(' ');
      std::string_view w = rest.substr(0, sp);
      // Names are stored upper-cased to match the lookup in has_capability(). Empty words from
      // doubled spaces are skipped.
      if (!w.empty()) caps_.insert(ascii_upper(w));
      if (sp == std::string_view::npos) break;
      rest.remove_prefix(sp + 1);
    }
    caps_known_ = true;
  };
  // The 11 characters are "CAPABILITY" and its space, so the list starts at offset 11.
  if (!r.code.empty() && ascii_iequals(r.code.substr(0, std::min<std::size_t>(11, r.code.size())), "CAPABILITY ")) {
    take(std::string_view(r.code).substr(11));
  } else if (r.kind == Response::Kind::untagged && r.name == "CAPABILITY") {
    std::string joined;
    for (const auto& v : r.values)
      if (v.is_atom()) joined += (joined.empty() ? "" : " ") + v.text;
    take(joined);
  }
}

core::Status Session::greet(bool starttls) {
  CommandLimits greeting = limits_;
  // The greeting waits for one read time-out instead of the full command limit, but for at least a
  // second.
  greeting.total = std::max(t_->read_timeout(), Millis(1000));
  begin("the greeting", &greeting);
  auto g = read();
  if (!g) return g.take_error();
  const Response& r = g.value();
  // PREAUTH counts as a good greeting as well as OK; the caller gets no sign of which one it was.
  if (r.kind != Response::Kind::untagged || (r.status != "OK" && r.status != "PREAUTH")) {
    fail_hard();
    if (r.status == "BYE") return core::fail("the server refused the connection: " + r.text);
    return core::fail("the server sent no IMAP greeting");
  }
  if (!starttls) return core::ok();
  // This may send a CAPABILITY command first when the greeting carried no list.
  if (!has_capability("STARTTLS")) {
    fail_hard();
    return core::fail("the server does not offer STARTTLS");
  }
  auto ans = command("STARTTLS");
  if (!ans) return ans.take_error();
  // The check must come before start_tls(): what is still in pending_ was received in plain text
  // and would otherwise be read later as if it had come over TLS.
  if (!pending_.empty()) {
    // Bytes sent before the handshake could be an injected answer.
    fail_hard();
    return core::fail("the server sent data before the TLS handshake");
  }
  auto st = t_->start_tls();
  if (!st) {
    fail_hard();
    return st;
  }
  // The list learned in plain text must not count after the handshake. Clearing the flag makes the
  // next has_capability() ask again over TLS.
  caps_.clear();
  caps_known_ = false;
  return core::ok();
}

core::Status Session::refresh_capabilities() {
  auto r = command("CAPABILITY");
  if (!r) return r.take_error();
  return core::ok();
}

bool Session::has_capability(std::string_view cap) {
  // A failed refresh is not reported; the answer is then simply taken from the names already held.
  if (!caps_known_ && !broken_) (void)refresh_capabilities();
  return caps_.count(ascii_upper(cap)) > 0;
}

// Sends one command and reads until its tagged response, handing untagged ones to on_untagged.
// Success returns the tagged OK, whose code some callers evaluate. A NO or BAD is an error, but
// leaves the session in step for the next command.
core::Result<Response> Session::command(std::string_view cmd,
                                        const std::function<core::Status(Response&)>& on_untagged,
                                        const CommandLimits* limits) {
  if (broken_) return core::fail("the connection is no longer usable");
  begin(verb_of(cmd), limits);
  std::string tag = next_tag();
  std::string line = tag + " " + std::string(cmd) + "\r\n";
  if (auto st = t_->write_all(line); !st) {
    fail_hard();
    return st.take_error();
  }
  // An error from the callback is kept until the tagged response arrives. Returning at once would
  // leave the rest of this answer to be read as part of the next command's.
  core::Status first_error;
  std::string bye;
  for (;;) {
    auto r = read();
    if (!r) {
      // A server that says BYE and then drops the connection gets its own words into the error,
      // instead of a bare read failure.
      if (!bye.empty()) return core::fail("the server closed the connection: " + bye);
      return r.take_error();
    }
    Response& resp = r.value();
    if (resp.kind == Response::Kind::tagged) {
      // A tagged response with another tag does not end this command.
      if (resp.tag != tag) continue;
      // The server's refusal takes precedence over an error held from the callback.
      if (resp.status != "OK") return core::fail(status_text(resp));
      if (!first_error) return first_error.take_error();
      return r;
    }
    if (resp.kind == Response::Kind::continuation) {
      // The server now waits for data while we would wait for its answer, so the exchange cannot
      // go on.
      fail_hard();
      return core::fail("the server asked for more data that the command does not have");
    }
    // BYE alone does not end the loop: after LOGOUT the tagged OK still follows it.
    if (resp.status == "BYE") bye = resp.text.empty() ? "BYE" : resp.text;
    // After the first error the callback is not called again; the remaining responses are only
    // read.
    if (on_untagged && first_error) {
      auto st = on_untagged(resp);
      if (!st) first_error = st;
    }
  }
}

// Sends the pieces but does not read the final answer; that is left to await_done(). The caller
// must have called begin(), since the waits in between use its budget.
core::Status Session::send_with_literals(const std::vector<std::string>& pieces, const std::string& tag) {
  // pieces alternate: text, literal, text, literal, ..., text
  std::string out = tag + " ";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i % 2 == 0) {
      out += pieces[i];
      continue;
    }
    // The announced size counts bytes. For the pieces "APPEND x ", a 5-byte message and "", this
    // sends "a7 APPEND x {5}" and waits; the message and the closing line break follow together.
    out += "{" + std::to_string(pieces[i].size()) + "}\r\n";
    CORE_TRY(t_->write_all(out));
    out.clear();
    // The literal may be sent only after the server's "+". Untagged responses before it are
    // skipped, and a tagged one means that the command was refused.
    for (;;) {
      auto r = read();
      if (!r) return r.take_error();
      if (r->kind == Response::Kind::continuation) break;
      if (r->kind == Response::Kind::tagged && r->tag == tag) return core::fail(status_text(r.value()));
    }
    out = pieces[i];
  }
  out += "\r\n";
  return t_->write_all(out);
}

namespace {
// Merges neighbouring text pieces so that literals land on odd indexes, as send_with_literals()
// expects. A literal user and a quoted password become "LOGIN ", the user, and a space with the
// quoted password: three pieces.
std::vector<std::string> flatten(const std::vector<Piece>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) {
    if (p.literal) out.push_back(p.text);
    else if (out.size() % 2 == 0) out.push_back(p.text);
    else out.back() += p.text;
  }
  // An even count means the list is empty or ends in a literal, and the last piece has to be text.
  if (out.size() % 2 == 0) out.push_back("");
  return out;
}
}  // namespace

core::Status Session::login(std::string_view user, std::string_view password) {
  if (needs_literal(user) || needs_literal(password))
    return core::fail("the user name or password holds a line break or NUL byte");
  std::vector<Piece> ps{Piece{"LOGIN "}};
  add_astring(ps, user);
  ps.back().text += " ";
  add_astring(ps, password);
  auto pieces = flatten(ps);
  // One piece means that both arguments could be quoted, so the ordinary command loop will do.
  if (pieces.size() == 1) {
    auto r = command(pieces[0]);
    if (!r) return r.take_error();
    return core::ok();
  }
  if (broken_) return core::fail("the connection is no longer usable");
  begin("LOGIN");
  std::string tag = next_tag();
  auto st = send_with_literals(pieces, tag);
  if (!st) {
    fail_hard();
    return st;
  }
  return await_done(tag);
}

// Answers each challenge with what respond() returns, in base64. All rounds share the one deadline
// set by begin(), including the time spent in respond().
core::Status Session::authenticate(std::string_view mechanism, const Responder& respond) {
  if (broken_) return core::fail("the connection is no longer usable");
  begin("AUTHENTICATE");
  std::string tag = next_tag();
  if (auto st = t_->write_all(tag + " AUTHENTICATE " + std::string(mechanism) + "\r\n"); !st) {
    fail_hard();
    return st;
  }
  int rounds = 0;
  for (;;) {
    auto r = read();
    if (!r) return r.take_error();
    if (r->kind == Response::Kind::tagged && r->tag == tag) {
      if (r->status == "OK") return core::ok();
      return core::fail(status_text(r.value()));
    }
    if (r->kind != Response::Kind::continuation) continue;
    // Eight challenges are answered; from the ninth on the exchange is cancelled, and the loop
    // goes on reading for the tagged response.
    if (++rounds > 8) {
      // Cancel the exchange rather than answer for ever.
      if (auto st = t_->write_all("*\r\n"); !st) fail_hard();
      continue;
    }
    auto challenge = read_challenge(r->text);
    // A challenge that is not readable base64 reaches the responder as the server sent it. An
    // empty one decodes to an empty string.
    std::string answer = respond(challenge ? *challenge : r->text);
    if (auto st = t_->write_all(core::crypto::base64_encode(core::crypto::as_bytes(answer)) + "\r\n"); !st) {
      fail_hard();
      return st;
    }
  }
}

core::Result<std::vector<ListEntry>> Session::list(std::string_view reference, std::string_view pattern,
                                                   std::string_view status_items) {
  std::vector<ListEntry> out;
  // A folder list is small; a flood of entries ends the command early.
  // With STATUS data each folder takes two answers.
  CommandLimits bound = limits_;
  // The list bounds can only tighten the session's limits, not widen them.
  bound.max_untagged = std::min(bound.max_untagged, status_items.empty() ? kMaxListEntries : 2 * kMaxListEntries);
  bound.max_bytes = std::min(bound.max_bytes, kMaxListBytes);
  std::string cmd = "LIST " + quote(reference) + " " + quote(pattern);
  // An extended LIST answers only what it is asked to return: without
  // CHILDREN and SPECIAL-USE a server may send no attributes at all, so the
  // same folders would read differently than from a plain LIST.
  if (!status_items.empty()) {
    cmd += " RETURN (CHILDREN ";
    // This may run a CAPABILITY command of its own, so it has to happen while the LIST line is
    // still being built and not during the LIST exchange.
    if (has_capability("SPECIAL-USE")) cmd += "SPECIAL-USE ";
    cmd += "STATUS (" + std::string(status_items) + "))";
  }
  std::map<std::string, std::optional<FolderStatus>> status;  // nothing: out of shape or sent twice
  auto r = command(cmd, [&](Response& u) -> core::Status {
    if (u.name == "STATUS" && !status_items.empty()) {
      auto e = status_entry(u);
      if (!e) return core::ok();  // that folder is then read as if no status was asked for
      // The first STATUS for a name is stored. Any further one empties the entry, and it stays
      // empty, as there is no telling which one holds.
      auto [it, fresh] = status.emplace(e->name, e->status);
      if (!fresh) it->second.reset();
      return core::ok();
    }
    if (u.name != "LIST") return core::ok();
    auto e = list_entry(u);
    if (!e) return e.take_error();
    out.push_back(std::move(e.value()));
    return core::ok();
  }, &bound);
  if (!r) return r.take_error();
  // Joined only after the command has ended, so a STATUS may come before or after its LIST entry.
  // Names must match byte for byte.
  for (auto& e : out)
    if (auto it = status.find(e.name); it != status.end()) e.status = it->second;
  return out;
}

namespace {
// Mailbox names travel as quoted strings; one that cannot be quoted is
// refused rather than sent in a form the server could read differently.
core::Result<std::string> mailbox_arg(std::string_view name) {
  if (needs_literal(name)) return core::fail("the folder name holds a line break or NUL byte");
  return quote(name);
}

// Reads the number behind a key in a response code: "UIDNEXT 4392" with the key "UIDNEXT" gives
// 4392. Nothing for another key or for text that is not a 32-bit decimal number.
std::optional<uint32_t> code_number(const std::string& code, std::string_view key) {
  // Ensures a character after the key and at least one more behind it, so code[key.size()] below
  // is in range.
  if (code.size() <= key.size() + 1) return std::nullopt;
  if (!ascii_iequals(code.substr(0, key.size()), key) || code[key.size()] != ' ') return std::nullopt;
  Value v;
  v.kind = Value::Kind::atom;
  v.text = code.substr(key.size() + 1);
  return v.number();
}
}  // namespace

core::Result<MailboxInfo> Session::select(std::string_view mailbox) {
  auto arg = mailbox_arg(mailbox);
  if (!arg) return arg.take_error();
  MailboxInfo info;
  auto r = command("SELECT " + arg.value(), [&](Response& u) -> core::Status {
    // If the server repeats a value, the last one counts.
    if (u.number && u.name == "EXISTS") info.exists = *u.number;
    if (auto v = code_number(u.code, "UIDVALIDITY")) info.uidvalidity = v;
    if (auto v = code_number(u.code, "UIDNEXT")) info.uidnext = v;
    return core::ok();
  });
  if (!r) return r.take_error();
  // The access mode comes with the tagged OK, not with the untagged responses.
  info.read_only = ascii_iequals(r->code, "READ-ONLY");
  return info;
}

// on_message runs while the answer is still being read, so it must not start another command on
// this session: both would share ex_ and pending_. Messages already delivered stay delivered even
// if the fetch fails later.
core::Status Session::fetch(std::string_view set, std::string_view items, bool uid,
                            const std::function<void(FetchData&&)>& on_message, const CommandLimits* limits) {
  std::string cmd = std::string(uid ? "UID FETCH " : "FETCH ") + std::string(set) + " " + std::string(items);
  auto r = command(cmd, [&](Response& u) -> core::Status {
    if (u.name != "FETCH") return core::ok();
    // Moving the response lets a large body pass on without a copy; u must not be used after this.
    auto d = fetch_data(std::move(u));
    if (!d) return d.take_error();
    on_message(std::move(d.value()));
    return core::ok();
  }, limits);
  if (!r) return r.take_error();
  return core::ok();
}

// The action and flags go into the command as given, e.g. "+FLAGS" and "(\Seen)".
core::Status Session::uid_store(uint32_t uid, std::string_view action, std::string_view flags) {
  auto r = command("UID STORE " + std::to_string(uid) + " " + std::string(action) + " " + std::string(flags));
  if (!r) return r.take_error();
  return core::ok();
}

core::Status Session::uid_copy(uint32_t uid, std::string_view target) {
  auto arg = mailbox_arg(target);
  if (!arg) return arg.take_error();
  auto r = command("UID COPY " + std::to_string(uid) + " " + arg.value());
  if (!r) return r.take_error();
  return core::ok();
}

namespace {

// "COPYUID 1700000000 12 34": one source uid gives one target uid; a set
// or range is not what a single copy or move answers and is ignored.
std::optional<Session::CopiedTo> copied_to(const std::string& code, uint32_t uid) {
  std::istringstream in(code);
  std::string key, validity, src, dst;
  in >> key >> validity >> src >> dst;
  if (!ascii_iequals(key, "COPYUID")) return std::nullopt;
  auto number = [](const std::string& t) -> std::optional<uint32_t> {
    auto v = base::parse_decimal<uint32_t>(t, UINT32_MAX, base::Sign::none);
    if (!v || *v == 0) return std::nullopt;
    return v;
  };
  auto v = number(validity), d = number(dst);
  // The source must be the uid that was asked for. An unreadable source yields an empty optional,
  // which is unequal to any uid.
  if (!v || !d || number(src) != uid) return std::nullopt;
  return Session::CopiedTo{*v, *d};
}

}  // namespace

// An empty optional inside a successful result means the copy was made, but the server did not say
// under which uid.
core::Result<std::optional<Session::CopiedTo>> Session::uid_copy_to(uint32_t uid, std::string_view target) {
  auto arg = mailbox_arg(target);
  if (!arg) return arg.take_error();
  auto r = command("UID COPY " + std::to_string(uid) + " " + arg.value());
  if (!r) return r.take_error();
  return copied_to(r->code, uid);
}

core::Result<std::optional<Session::CopiedTo>> Session::uid_move_to(uint32_t uid, std::string_view target) {
  auto arg = mailbox_arg(target);
  if (!arg) return arg.take_error();
  // The server names the new place in an untagged OK before the expunge.
  std::optional<CopiedTo> moved;
  auto r = command("UID MOVE " + std::to_string(uid) + " " + arg.value(), [&](Response& u) {
    // Other untagged OKs may come along, so the first one with a fitting COPYUID is kept.
    if (!moved && u.status == "OK") moved = copied_to(u.code, uid);
    return core::ok();
  });
  if (!r) return r.take_error();
  // Falls back to the code of the tagged OK when no untagged response named the new place.
  if (!moved) moved = copied_to(r->code, uid);
  return moved;
}

core::Status Session::uid_expunge(uint32_t uid) {
  auto r = command("UID EXPUNGE " + std::to_string(uid));
  if (!r) return r.take_error();
  return core::ok();
}

core::Status Session::expunge() {
  auto r = command("EXPUNGE");
  if (!r) return r.take_error();
  return core::ok();
}

core::Status Session::create(std::string_view mailbox) {
  auto arg = mailbox_arg(mailbox);
  if (!arg) return arg.take_error();
  auto r = command("CREATE " + arg.value());
  if (!r) return r.take_error();
  return core::ok();
}

// Numbers are gathered over all SEARCH responses in the order sent, without sorting. No match
// gives an empty list, not an error.
core::Result<std::vector<uint32_t>> Session::uid_search(std::string_view criteria) {
  std::vector<uint32_t> out;
  auto r = command("UID SEARCH " + std::string(criteria), [&](Response& u) -> core::Status {
    if (u.name != "SEARCH") return core::ok();
    for (const auto& v : u.values)
      if (auto n = v.number()) out.push_back(*n);
    return core::ok();
  });
  if (!r) return r.take_error();
  return out;
}

core::Status Session::append(std::string_view mailbox, std::string_view flags, std::string_view message) {
  auto arg = mailbox_arg(mailbox);
  if (!arg) return arg.take_error();
  if (broken_) return core::fail("the connection is no longer usable");
  begin("APPEND");
  std::string head = "APPEND " + arg.value() + " ";
  if (!flags.empty()) head += std::string(flags) + " ";
  std::string tag = next_tag();
  // The message travels as a literal, so its bytes need no quoting. The empty last piece only
  // closes the command line.
  auto st = send_with_literals({head, std::string(message), ""}, tag);
  if (!st) {
    fail_hard();
    return st;
  }
  return await_done(tag);
}

core::Status Session::idle_start() {
  if (broken_) return core::fail("the connection is no longer usable");
  begin("IDLE");
  std::string tag = next_tag();
  if (auto st = t_->write_all(tag + " IDLE\r\n"); !st) {
    fail_hard();
    return st;
  }
  for (;;) {
    auto r = read();
    if (!r) return r.take_error();
    if (r->kind == Response::Kind::continuation) {
      // The tag is kept only once the server has accepted IDLE, so a refused start leaves nothing
      // for idle_done() to end.
      idle_tag_ = tag;
      return core::ok();
    }
    if (r->kind == Response::Kind::tagged && r->tag == tag) return core::fail(status_text(r.value()));
  }
}

// Waits for news until the caller's deadline. It frames responses itself instead of calling
// read(), because the limits of an exchange must not cut off a long quiet wait. Every return puts
// the transport's time-out back.
core::Result<IdleEvent> Session::idle_wait(std::chrono::steady_clock::time_point deadline) {
  Millis io = t_->read_timeout();
  auto restore = [&] { t_->set_read_timeout(io); };
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      restore();
      return IdleEvent::quiet;
    }
    // Set anew on each round, so that after a keep-alive only the time still left is waited.
    t_->set_read_timeout(left);
    auto raw = read_framed([this](char* b, std::size_t n) { return t_->read_some(b, n); }, pending_);
    if (!raw) {
      restore();
      // Silence is the normal outcome here, so a time-out is not treated as a broken connection.
      if (raw.kind() == core::ErrorKind::timeout) return IdleEvent::quiet;
      fail_hard();
      return raw.take_error();
    }
    auto r = parse_response(std::move(raw.value()));
    if (!r) {
      restore();
      fail_hard();
      return r.take_error();
    }
    // A keep-alive does not count as news, and it does not extend the wait.
    if (r->kind == Response::Kind::untagged && r->status == "OK" && r->code.empty() &&
        ascii_iequals(r->text, "still here"))
      continue;
    restore();
    // The server ended IDLE by itself. With the tag cleared, idle_done() sends no DONE, for which
    // no answer would come.
    if (r->kind == Response::Kind::tagged && r->tag == idle_tag_) idle_tag_.clear();
    return IdleEvent::change;
  }
}

// Does nothing when no IDLE is open, so it may be called again or after the server has ended it.
core::Status Session::idle_done() {
  if (idle_tag_.empty()) return core::ok();
  std::string tag = idle_tag_;
  idle_tag_.clear();
  // A fresh budget is needed: the one from idle_start() may have run out long ago during the
  // waits.
  begin("IDLE");
  if (auto st = t_->write_all("DONE\r\n"); !st) {
    fail_hard();
    return st;
  }
  return await_done(tag);
}

// Reads up to the tagged response under the budget the caller's begin() set, and drops everything
// before it. A NO or BAD becomes an error without making the session unusable.
core::Status Session::await_done(const std::string& tag) {
  for (;;) {
    auto r = read();
    if (!r) return r.take_error();
    if (r->kind == Response::Kind::tagged && r->tag == tag)
      return r->status == "OK" ? core::ok() : core::Status(core::fail(status_text(r.value())));
  }
}

core::Status Session::logout() {
  auto r = command("LOGOUT");
  if (!r) return r.take_error();
  t_->close();
  // Later commands then fail at once with a clear message instead of writing to the closed
  // transport.
  broken_ = true;
  return core::ok();
}

}  // namespace sorvaline::imap
