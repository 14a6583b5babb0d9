/*
 * Runs the IMAP response code on fixed byte strings, without a server. Framing comes first: it
 * cuts a stream into complete responses, taking literals by their announced length. parse_response
 * then turns one of them into a Response, from which fetch_data, list_entry and status_entry draw
 * typed data. The streaming tests supply bytes through a ReadSome lambda, where a count of zero
 * means the connection has closed. Bytes read beyond one response stay in the pending string or
 * ReadBuffer, so the same one has to go into the next call.
 */
#include "sorvaline/imap/response.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace sorvaline::imap;

namespace {

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. After a
// failure the caller goes on with an empty Response, and its own checks fail as well instead of
// reading a missing value.
Response parse_ok(const std::string& raw) {
  auto r = parse_response(raw);
  EXPECT_TRUE(r.ok()) << raw << " -> " << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : Response{};
}

TEST(ImapResponse, StatusAndDataLines) {
  struct Case {
    std::string raw;
    Response::Kind kind;
    std::string tag, status, code, text, name;
    // Optional, so that a line without a number differs from one that says 0.
    std::optional<uint32_t> number;
  };
  using K = Response::Kind;
  // Status words and data names come out in upper case whatever was sent: "bad" gives BAD and
  // "expunge" gives EXPUNGE. For "* 12 EXISTS" the 12 goes to number and EXISTS to name, while the
  // bracketed part of a status line goes to code without its brackets.
  const Case cases[] = {
      {"* OK [CAPABILITY IMAP4rev1 IDLE] Dovecot ready.\r\n", K::untagged, "", "OK", "CAPABILITY IMAP4rev1 IDLE", "Dovecot ready.", "", {}},
      {"a1 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n", K::tagged, "a1", "NO", "AUTHENTICATIONFAILED", "Authentication failed.", "", {}},
      {"a2 bad Error in IMAP command\r\n", K::tagged, "a2", "BAD", "", "Error in IMAP command", "", {}},
      {"* 12 EXISTS\r\n", K::untagged, "", "", "", "", "EXISTS", 12},
      {"* 3 expunge\r\n", K::untagged, "", "", "", "", "EXPUNGE", 3},
      {"* OK [UIDVALIDITY 1797365792] UIDs valid\r\n", K::untagged, "", "OK", "UIDVALIDITY 1797365792", "UIDs valid", "", {}},
      {"+ idling\r\n", K::continuation, "", "", "", "idling", "", {}},
      {"+\r\n", K::continuation, "", "", "", "", "", {}},
      {"* OK Still here\r\n", K::untagged, "", "OK", "", "Still here", "", {}},
      {"* BYE Logging out\r\n", K::untagged, "", "BYE", "", "Logging out", "", {}},
      {"* SEARCH\r\n", K::untagged, "", "", "", "", "SEARCH", {}},
      // Free text with unbalanced brackets and quotes stays text.
      {"a3 OK [READ-WRITE] done ( \" [\r\n", K::tagged, "a3", "OK", "READ-WRITE", "done ( \" [", "", {}},
  };
  for (const auto& c : cases) {
    Response r = parse_ok(c.raw);
    EXPECT_EQ(r.kind, c.kind) << c.raw;
    EXPECT_EQ(r.tag, c.tag) << c.raw;
    EXPECT_EQ(r.status, c.status) << c.raw;
    EXPECT_EQ(r.code, c.code) << c.raw;
    EXPECT_EQ(r.text, c.text) << c.raw;
    EXPECT_EQ(r.name, c.name) << c.raw;
    EXPECT_EQ(r.number, c.number) << c.raw;
  }
}

TEST(ImapResponse, MalformedInputIsAnError) {
  // The literal case announces 10 bytes where just 6 follow, counting the closing bracket and line
  // end. The EXISTS case exceeds 4294967295, the largest 32-bit number, and must be refused rather
  // than wrapped.
  const std::string cases[] = {
      "* 1 FETCH (UID 5\r\n",                          // unclosed list
      "* 1 FETCH (UID 5 BODY[] \"abc)\r\n",            // unterminated quoted
      "* 1 FETCH (BODY[] {10}\r\nabc)\r\n",            // literal longer than the rest
      "* 1 FETCH (BODY[ 1)\r\n",                       // unclosed section
      "* LIST (\\Noselect) \"/\r\n",                   // broken LIST
      "a1 FETCH (UID 1)\r\n",                          // tagged without status
      "* 99999999999 EXISTS\r\n",                      // number out of range
      "no line end",
      "\r\n",
  };
  for (const auto& raw : cases) EXPECT_FALSE(parse_response(raw).ok()) << raw;
}

TEST(ImapResponse, NestingIsBounded) {
  // The 200 opening brackets are matched by 200 closing ones, so depth is the only thing left to
  // refuse. Without a bound, the input would decide how deep the nesting goes.
  std::string deep = "* 1 FETCH (X " + std::string(200, '(') + std::string(200, ')') + ")\r\n";
  auto r = parse_response(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("nests"), std::string::npos);
}

TEST(ImapResponse, FetchWithLiteralEnvelopeAndFlags) {
  // Holds a closing bracket, quotes, line ends and a line that looks like a second FETCH. Code
  // that searched for the end instead of counting the announced bytes would stop too early.
  std::string body = "Subject: x\r\n\r\nline with ) and \"quote\"\r\n* 2 FETCH (fake)\r\n";
  std::string raw = "* 7 FETCH (UID 42 FLAGS (\\Seen $Forwarded) ENVELOPE (\"Tue, 1 Dec 2026 10:00:00 +0000\" "
                    "\"=?utf-8?q?Gr=C3=BC=C3=9Fe?=\" ((\"Ann\" NIL \"ann\" \"example.org\")(NIL NIL \"bob\" NIL)) "
                    "NIL NIL NIL NIL NIL NIL \"<id@x>\") RFC822.SIZE 77 BODY[] {" +
                    std::to_string(body.size()) + "}\r\n" + body + ")\r\n";
  auto framed = split_responses(raw);
  ASSERT_TRUE(framed.ok()) << framed.error();
  // One response, not two: the "* 2 FETCH (fake)" line belongs to the literal.
  ASSERT_EQ(framed->size(), 1u);
  Response r = parse_ok(framed->front());
  auto d = fetch_data(r);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->seq, 7u);
  EXPECT_EQ(d->uid, 42u);
  ASSERT_TRUE(d->flags);
  EXPECT_EQ(*d->flags, (std::vector<std::string>{"\\Seen", "$Forwarded"}));
  ASSERT_TRUE(d->envelope);
  EXPECT_EQ(d->envelope->date, "Tue, 1 Dec 2026 10:00:00 +0000");
  // The encoded word stays as sent; decoding it is not part of reading the envelope.
  EXPECT_EQ(d->envelope->subject, "=?utf-8?q?Gr=C3=BC=C3=9Fe?=");
  ASSERT_EQ(d->envelope->from.size(), 2u);
  EXPECT_EQ(d->envelope->from[0].mailbox, "ann");
  EXPECT_EQ(d->envelope->from[0].host, "example.org");
  // NIL in an address becomes an empty optional, which keeps it apart from an empty string.
  EXPECT_FALSE(d->envelope->from[1].host.has_value());
  EXPECT_EQ(d->body, body);
}

TEST(ImapResponse, FetchWithoutEnvelopeOrUid) {
  // "FLAGS ()" is a list that is present but empty, while UID and ENVELOPE are absent and BODY[]
  // is NIL. The first must give a value and the other three none, so callers can tell "no flags"
  // from "flags not sent".
  Response r = parse_ok("* 1 FETCH (FLAGS () BODY[] NIL)\r\n");
  auto d = fetch_data(r);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->uid);
  EXPECT_FALSE(d->envelope);
  EXPECT_FALSE(d->body);
  EXPECT_TRUE(d->flags && d->flags->empty());
}

TEST(ImapResponse, ListEntries) {
  struct Case {
    std::string raw;
    std::vector<std::string> attrs;
    std::string delim, name;
  };
  // A NIL delimiter becomes an empty string. Backslash escapes are undone in quoted names, and a
  // name may also come as a literal: {4} covers the four bytes Ju"k, where the quote is plain
  // data.
  const Case cases[] = {
      {"* LIST (\\HasNoChildren) \"/\" INBOX\r\n", {"\\HasNoChildren"}, "/", "INBOX"},
      {"* LIST (\\Noselect \\HasChildren) \".\" \"[Gmail]\"\r\n", {"\\Noselect", "\\HasChildren"}, ".", "[Gmail]"},
      {"* LIST () NIL \"a \\\"q\\\" b\"\r\n", {}, "", "a \"q\" b"},
      {"* LIST (\\Junk) \"/\" {4}\r\nJu\"k\r\n", {"\\Junk"}, "/", "Ju\"k"},
  };
  for (const auto& c : cases) {
    auto framed = split_responses(c.raw);
    ASSERT_TRUE(framed.ok()) << c.raw;
    auto e = list_entry(parse_ok(framed->front()));
    ASSERT_TRUE(e.ok()) << c.raw << e.error();
    EXPECT_EQ(e->attributes, c.attrs);
    EXPECT_EQ(e->delimiter, c.delim);
    EXPECT_EQ(e->name, c.name);
  }
}

// STATUS data as LIST-STATUS sends it: every known item read (modseq in 64
// bits), unknown ones passed over, and anything out of shape refused.
TEST(ImapResponse, StatusEntries) {
  using S = FolderStatus;
  struct Case {
    std::string raw;
    bool ok;
    std::string name;
    S want;
  };
  // The limits differ by item: 4294967296 is one past 32 bits and refused for MESSAGES, while
  // HIGHESTMODSEQ takes 90000000000 but not 99999999999999999999, which is beyond 64 bits. UNSEEN
  // is passed over together with its value, so the 2 is not taken for the next item's name.
  // "messages 0" gives a stored 0, unlike the items left empty.
  const Case cases[] = {
      {"* STATUS INBOX (MESSAGES 17 UIDNEXT 18 UIDVALIDITY 1700000000 HIGHESTMODSEQ 90000000000)\r\n", true, "INBOX",
       S{17, 18, 1700000000, 90000000000ull}},
      {"* STATUS \"Sent Items\" (UNSEEN 2 messages 0)\r\n", true, "Sent Items", S{0, {}, {}, {}}},
      {"* STATUS {3}\r\nA\"b (UIDNEXT 1)\r\n", true, "A\"b", S{{}, 1, {}, {}}},
      {"* STATUS INBOX ()\r\n", true, "INBOX", S{}},
      {"* STATUS INBOX (MESSAGES x)\r\n", false, "", S{}},
      {"* STATUS INBOX (MESSAGES 4294967296)\r\n", false, "", S{}},
      {"* STATUS INBOX (HIGHESTMODSEQ 99999999999999999999)\r\n", false, "", S{}},
      {"* STATUS INBOX (UIDNEXT)\r\n", false, "", S{}},
      {"* STATUS INBOX MESSAGES 3\r\n", false, "", S{}},
      {"* STATUS (MESSAGES 3)\r\n", false, "", S{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto framed = split_responses(c.raw);
    ASSERT_TRUE(framed.ok());
    // parse_ok requires the bad cases to parse as responses too, so the refusal has to come from
    // status_entry and not from the parser.
    auto e = status_entry(parse_ok(framed->front()));
    ASSERT_EQ(e.ok(), c.ok) << (e.ok() ? "" : e.error());
    // A refused entry holds no name or status to compare.
    if (!c.ok) continue;
    EXPECT_EQ(e->name, c.name);
    EXPECT_EQ(e->status, c.want);
  }
}

TEST(ImapResponse, FramingAcrossTinyReads) {
  // The five literal bytes are a, b, CR, LF and c. The line end among them must not finish the
  // response; the one after the closing bracket does.
  std::string stream = "* 1 FETCH (BODY[] {5}\r\nab\r\nc)\r\na1 OK done\r\n";
  std::size_t pos = 0;
  // Hands over a single byte whatever the buffer holds, so each line end and the {5} arrive split
  // across reads. Zero at the end of the stream stands for a closed connection.
  ReadSome one = [&](char* buf, std::size_t) -> core::Result<std::size_t> {
    if (pos >= stream.size()) return std::size_t{0};
    buf[0] = stream[pos++];
    return std::size_t{1};
  };
  // Carries what was read but not yet used from one call to the next, so the three calls must
  // share it.
  std::string pending;
  auto a = read_response(one, pending);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a.value(), "* 1 FETCH (BODY[] {5}\r\nab\r\nc)\r\n");
  auto b = read_response(one, pending);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b.value(), "a1 OK done\r\n");
  auto c = read_response(one, pending);
  EXPECT_FALSE(c.ok());  // closed
}

// Everything a parsed response holds, as one text to compare.
std::string shown(const Value& v) {
  // Each kind has its own mark, so values with the same letters stay distinct: nil gives NIL, an
  // atom a:NIL and a string s3:NIL. The length in front of a string shows where it ends, even if
  // it holds spaces or brackets.
  switch (v.kind) {
    case Value::Kind::nil: return "NIL";
    case Value::Kind::atom: return "a:" + v.text;
    case Value::Kind::string: return "s" + std::to_string(v.text.size()) + ":" + v.text;
    case Value::Kind::list: {
      std::string out = "(";
      for (const auto& i : v.items) out += shown(i) + " ";
      return out + ")";
    }
  }
  return "?";
}
std::string shown(const core::Result<Response>& r) {
  // A failure turns into its message, so two refused inputs compare equal just when they are
  // refused for the same reason.
  if (!r) return "error: " + r.error();
  // A missing number is written as "-", which keeps it apart from 0.
  std::string out = std::to_string(static_cast<int>(r->kind)) + "|" + r->tag + "|" + r->status + "|" + r->code + "|" +
                    r->text + "|" + (r->number ? std::to_string(*r->number) : "-") + "|" + r->name + "|";
  for (const auto& v : r->values) out += shown(v) + " ";
  return out;
}

// Bytes where a misplaced or lost one shows: no run repeats within 251.
std::string patterned(std::size_t n) {
  std::string out;
  // The characters run from space to 'y', with a bare LF at each 97th place: position 96 gives LF,
  // and 100 gives 32 + 10, which is '*'. No CR or brace occurs, so the bytes cannot look like a
  // line end or a literal announcement.
  for (std::size_t i = 0; i < n; ++i) out.push_back(i % 97 == 96 ? '\n' : static_cast<char>(' ' + i % 251 % 90));
  return out;
}

// Framed with the literals apart, every response parses to what the same
// bytes framed as one text give (literals in values, in free text, empty,
// several, at the end, broken), read whole or in small pieces, and the
// response after it frames from where it ended.
TEST(ImapResponse, LiteralsApartParseAsTheJoinedText) {
  // Includes "{3}" before a line end, which would read as another literal if the body were scanned
  // and not skipped by its length.
  const std::string body = "Subject: x\r\n\r\n{3}\r\nline ) \"q\" \r\n* 2 FETCH (fake)\r\n";
  const std::string lit = "{" + std::to_string(body.size()) + "}\r\n" + body;
  // 614400 bytes, so the literal takes many reads with small pieces, yet fits within the largest
  // piece of 1048576.
  const std::string big = patterned(600 * 1024);
  const std::string big_lit = "{" + std::to_string(big.size()) + "}\r\n" + big;
  const std::string cases[] = {
      "* 7 FETCH (UID 42 FLAGS (\\Seen) BODY[] " + lit + ")\r\n",
      "* 7 FETCH (BODY[HEADER] {4}\r\nab\r\n BODY[] " + lit + " UID 9)\r\n",
      "* 8 FETCH (BODY[] {0}\r\n)\r\n",
      "* LIST (\\Junk) \"/\" {4}\r\nJu\"k\r\n",
      "* STATUS {3}\r\nA\"b (UIDNEXT 1)\r\n",
      "* 3 XWHAT {5}\r\nab)cd(\r\n",                 // an extension: read as text
      "a1 OK done {3}\r\nabc\r\n",                   // a status: free text
      "+ more {2}\r\nxy\r\n",                        // a continuation
      "* 9 FETCH (BODY[] {3}\r\nabc\r\n",            // the list never closes: refused
      "* 9 FETCH (BODY[] {3}\r\nabc",                // the literal at the end
      "* 5 FETCH (UID 5 BODY[] " + big_lit + ")\r\n",  // read into its string in several slices
  };
  const std::string next = "a2 OK next\r\n";
  for (const auto& raw : cases) {
    // Single bytes split each line end and length; sevens put the cuts at changing places; the
    // last size leaves the amount per read to the reader's own buffer.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(raw + " in pieces of " + std::to_string(piece));
      const std::string stream = raw + next;
      std::size_t pos = 0;
      ReadSome some = [&](char* buf, std::size_t cap) -> core::Result<std::size_t> {
        // Never more than the buffer takes or the stream still has. Once the stream is used up
        // this gives 0, which reads as closed.
        std::size_t n = std::min({piece, cap, stream.size() - pos});
        std::copy_n(stream.data() + pos, n, buf);
        pos += n;
        return n;
      };
      ReadBuffer buf;
      auto f = read_framed(some, buf);
      // One case ends right after its literal. A response lasts until a line end outside literals,
      // so framing goes on through "a2 OK next", and the expected result is the whole stream.
      // Nothing is left to read after it, hence the continue.
      if (raw.size() < 2 || raw.substr(raw.size() - 2) != "\r\n") {
        // Framed as one text, the response runs into the next line.
        ASSERT_TRUE(f.ok()) << f.error();
        EXPECT_EQ(joined(f.value()), stream);
        continue;
      }
      ASSERT_TRUE(f.ok()) << f.error();
      // Has to come before the parse below, which moves the framed response away.
      EXPECT_EQ(joined(f.value()), raw);
      EXPECT_EQ(shown(parse_response(std::move(f.value()))), shown(parse_response(raw)));
      // Uses the same buffer, since with large pieces the next response may already have been read
      // into it along with the first.
      auto after = read_framed(some, buf);
      ASSERT_TRUE(after.ok()) << after.error();
      EXPECT_EQ(after->text, next);
      EXPECT_TRUE(after->literals.empty());
    }
  }
}

// A server that stops, or a read that fails, inside a literal ends the
// response with that reason, however the bytes came in.
TEST(ImapResponse, ALiteralCutShortIsAnError) {
  // 409600 bytes against an announced 500000, so the literal is cut with 90400 bytes still to
  // come.
  const std::string big = patterned(400 * 1024);
  struct Case {
    std::string stream;
    bool fails_read;  // the read after the stream fails instead of seeing the end
    std::string want;
  };
  const Case cases[] = {
      {"* 1 FETCH (BODY[] {10}\r\nabcd", false, "the server closed the connection"},
      {"* 1 FETCH (BODY[] {10}\r\n", false, "the server closed the connection"},
      {"* 1 FETCH (BODY[] {500000}\r\n" + big, false, "the server closed the connection"},
      {"* 1 FETCH (BODY[] {10}\r\nabcd", true, "read timed out"},
      {"* 1 FETCH (BODY[HEADER] {2}\r\nab BODY[] {500000}\r\n" + big, true, "read timed out"},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(c.stream.substr(0, 40) + " in pieces of " + std::to_string(piece));
      std::size_t pos = 0;
      ReadSome some = [&](char* buf, std::size_t cap) -> core::Result<std::size_t> {
        // Takes effect once the stream is used up, so the bytes before it arrive as usual and the
        // failure falls inside the literal.
        if (pos == c.stream.size() && c.fails_read) return core::fail(core::ErrorKind::timeout, "read timed out");
        std::size_t n = std::min({piece, cap, c.stream.size() - pos});
        std::copy_n(c.stream.data() + pos, n, buf);
        pos += n;
        return n;
      };
      ReadBuffer buf;
      auto f = read_framed(some, buf);
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error(), c.want);
      // The reader's own error must come through with its kind, and must not be turned into a
      // closed connection.
      EXPECT_EQ(f.kind(), c.fails_read ? core::ErrorKind::timeout : core::ErrorKind::closed);
    }
  }
}

TEST(ImapResponse, HugeLiteralAnnouncementIsRefusedBeforeAllocation) {
  // The announcement is already in pending and the reader has nothing to give. If the code tried
  // to read the literal first, the error would be about a closed connection; the 256 MiB message
  // shows that the length was checked before that.
  std::string pending = "* 1 FETCH (BODY[] {99999999999}\r\n";
  ReadSome none = [](char*, std::size_t) -> core::Result<std::size_t> { return std::size_t{0}; };
  auto r = read_response(none, pending);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("256 MiB"), std::string::npos);
}

TEST(ImapResponse, EndlessLineIsRefused) {
  // Fills the buffer on each call and never sends a line end, so only the limit on line length can
  // stop the reading.
  ReadSome flood = [](char* buf, std::size_t cap) -> core::Result<std::size_t> {
    std::fill(buf, buf + cap, 'x');
    return cap;
  };
  std::string pending;
  auto r = read_response(flood, pending);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("longer than 1 MiB"), std::string::npos);
}

TEST(ImapResponse, QuotingOfArguments) {
  // A quoted string may hold a quote or backslash if a backslash precedes it, but it cannot hold
  // CR, LF or NUL, so those arguments have to go as literals. A name in modified UTF-7 is plain
  // ASCII and needs none.
  EXPECT_EQ(quote("INBOX"), "\"INBOX\"");
  EXPECT_EQ(quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_TRUE(needs_literal("a\r\nb"));
  // The explicit length of 3 keeps the NUL and the b; without it the string would end after the a.
  EXPECT_TRUE(needs_literal(std::string("a\0b", 3)));
  EXPECT_FALSE(needs_literal("Entw&APw-rfe"));
}

}  // namespace
