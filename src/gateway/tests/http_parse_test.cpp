/*
 * Checks the HTTP parser on plain strings, with no socket. The head tests find where a request
 * head ends and parse it into fields or an exact error text. The body tests put a BodyReader over
 * a StringSource, a fake connection, and read it with a cap. Besides the bytes returned, several
 * look at how far the source was consumed, since what follows a body belongs to the next request.
 */
#include "gateway/http_parse.h"

#include <gtest/gtest.h>

#include <cstring>

namespace gateway::http {
namespace {

struct StringSource : ByteSource {
  std::string data;
  std::size_t pos = 0;
  std::size_t step = 3;  // small reads, to cross every boundary
  explicit StringSource(std::string d) : data(std::move(d)) {}
  // Returns 0 once the data is used up, which the reader takes as the peer closing. pos counts the
  // bytes handed out, so a test can see what was left unread.
  core::Result<std::size_t> read_some(char* p, std::size_t n) override {
    std::size_t k = std::min({n, step, data.size() - pos});
    std::memcpy(p, data.data() + pos, k);
    pos += k;
    return k;
  }
};

TEST(HeadEnd, FindsTheBlankLine) {
  // The result is the offset just past the blank line: 16 bytes of request line, 6 of header and 2
  // of blank line make 24. With bare LFs it is 15 + 5 + 1 = 21.
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nA: b\r\n\r\nBODY"), 24u);
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\nA: b\n\nBODY"), 21u);
  EXPECT_FALSE(find_head_end("GET / HTTP/1.1\r\nA: b\r\n"));
  // Blank lines left between kept-alive requests do not end an empty head.
  EXPECT_FALSE(find_head_end("\r\n\r\n"));
  EXPECT_EQ(find_head_end("\r\nGET / HTTP/1.1\r\n\r\n"), 20u);
}

struct HeadCase {
  // error is compared only when ok is false; accepted cases leave it empty.
  const char* text;
  bool ok;
  const char* error;
};

TEST(ParseHead, AcceptsAndRefuses) {
  const HeadCase cases[] = {
      {"GET /mail?folder=3 HTTP/1.1\r\nHost: x\r\n\r\n", true, ""},
      {"POST /x HTTP/1.0\r\nContent-Length: 5\r\n\r\n", true, ""},
      {"BREW /pot HTTP/1.1\r\n\r\n", true, ""},
      {"GET / HTTP/2.0\r\n\r\n", false, "unsupported http version"},
      {"GET /  HTTP/1.1\r\n\r\n", false, "bad request line"},
      {"GET\r\n\r\n", false, "bad request line"},
      {"G(T / HTTP/1.1\r\n\r\n", false, "bad method"},
      {"GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", false, "folded header line"},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", false, "header line without a colon"},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", false, "bad header name"},
      {"GET / HTTP/1.1\r\nA: x\x01y\r\n\r\n", false, "bad byte in header value"},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", false, "conflicting content lengths"},
      {"POST / HTTP/1.1\r\nContent-Length: 5, 5\r\n\r\n", true, ""},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, "bad content length"},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", false, "bad content length"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", false, "unsupported transfer coding"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", false,
       "both a content length and chunked coding"},
  };
  for (const HeadCase& c : cases) {
    auto h = parse_request_head(c.text);
    EXPECT_EQ(h.ok(), c.ok) << c.text;
    // EXPECT_EQ does not stop the test, so h may have parsed although an error was wanted; error()
    // is read only when there is one.
    if (!c.ok && !h.ok()) {
      EXPECT_EQ(h.error(), c.error) << c.text;
    }
  }
}

TEST(ParseHead, Fields) {
  auto h = parse_request_head(
      "\r\nPOST /a?b=c HTTP/1.1\r\nCookie:  x=1 \r\ncOOKIE: y=2\r\nContent-Length: 12\r\n"
      "Expect: 100-continue\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(h.ok()) << h.error();
  EXPECT_EQ(h->method, "POST");
  EXPECT_EQ(h->target, "/a?b=c");
  // Cookie and cOOKIE stay two entries, in order of arrival, not merged.
  ASSERT_EQ(h->headers.size(), 5u);
  EXPECT_EQ(h->headers[0].value, "x=1");
  EXPECT_TRUE(iequals(h->headers[1].name, "cookie"));
  EXPECT_EQ(h->content_length, 12u);
  EXPECT_TRUE(h->expect_continue);
  EXPECT_FALSE(h->keep_alive);
  // HTTP/1.0 without a Connection header does not keep the connection alive.
  auto h10 = parse_request_head("GET / HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(h10.ok());
  EXPECT_FALSE(h10->keep_alive);
}

TEST(ParseHead, BoundsHeaderCount) {
  std::string head = "GET / HTTP/1.1\r\n";
  // i runs up to and including kMaxHeaders, so the head carries exactly one header too many.
  for (std::size_t i = 0; i <= kMaxHeaders; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  head += "\r\n";
  auto h = parse_request_head(head);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error(), "too many headers");
}

TEST(Body, ContentLength) {
  StringSource src("hello worldEXTRA");
  BodyReader r(src, 11, false);
  auto all = r.read_all(100);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "hello world");
  // Reads of 3 reach byte 9; the next may ask for only the 2 bytes left, or pos would end at 12.
  EXPECT_EQ(src.pos, 11u);  // nothing of the next request taken
}

TEST(Body, Chunked) {
  StringSource src("5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\nNEXT");
  BodyReader r(src, std::nullopt, true);
  auto all = r.read_all(100);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, "hello world");
  EXPECT_TRUE(r.done());
  // The chunk extension is ignored and the trailer is consumed with its blank line, leaving the
  // source at the next request.
  EXPECT_EQ(src.data.substr(src.pos), "NEXT");
}

// In order: a size that is not hex, data without its closing CRLF, a close inside a chunk, and a
// size of 2^64 - 1.
TEST(Body, BadChunks) {
  for (const char* text : {"zz\r\nhello\r\n0\r\n\r\n", "5\r\nhelloXX0\r\n\r\n", "5\r\nhel", "ffffffffffffffff\r\n"}) {
    StringSource src(text);
    BodyReader r(src, std::nullopt, true);
    EXPECT_FALSE(r.read_all(1000).ok()) << text;
    // Malformed is told apart from too large, even for the huge size.
    EXPECT_FALSE(r.over_cap());
  }
}

TEST(Body, OverCapIsAnErrorNotACut) {
  {
    // Declared too long: refused before reading.
    StringSource src(std::string(50, 'a'));
    BodyReader r(src, 50, false);
    auto all = r.read_all(10);
    ASSERT_FALSE(all.ok());
    EXPECT_TRUE(r.over_cap());
    EXPECT_EQ(src.pos, 0u);
    EXPECT_EQ(all.error(), over_cap_text(10));
  }
  {
    // Chunked, growing past the cap.
    StringSource src("8\r\naaaaaaaa\r\n8\r\naaaaaaaa\r\n0\r\n\r\n");
    // The first chunk fits in the cap of 10; the second would make 16, so the excess shows only
    // during reading.
    BodyReader r(src, std::nullopt, true);
    EXPECT_FALSE(r.read_all(10).ok());
    EXPECT_TRUE(r.over_cap());
  }
  {
    // Exactly at the cap is fine.
    StringSource src("0123456789");
    BodyReader r(src, 10, false);
    auto all = r.read_all(10);
    ASSERT_TRUE(all.ok());
    EXPECT_EQ(all->size(), 10u);
  }
}

TEST(Body, EarlyCloseFails) {
  // Three of ten declared bytes arrive, then the source returns 0: a short body is an error, not a
  // shorter result.
  StringSource src("abc");
  BodyReader r(src, 10, false);
  auto all = r.read_all(100);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error(), "the connection closed inside the body");
}

}  // namespace
}  // namespace gateway::http
