/*
 * Checks how request bodies become form fields, multipart parts and raw bytes. The multipart and
 * header_param tests call the parsers directly on strings. The FormReaders tests start a real
 * server on a loopback port, and each sends raw bytes through run, which installs a handler that
 * calls the reader under test and answers the request. Oversized bodies must come back to the
 * client as 413.
 */
#include "gateway/readers.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include "gwtest/test_client.h"

namespace gateway {
namespace {

TEST(Multipart, Boundary) {
  const std::string body = "--abc\r\nContent-Disposition: form-data; name=x\r\n\r\n1\r\n--abc--\r\n";
  // Quotes and spaces around the boundary are dropped.
  for (const char* ct : {"multipart/form-data; boundary=abc", "multipart/form-data; boundary=\"abc\"",
                         "multipart/form-data;boundary= abc "}) {
    auto parts = parse_multipart(ct, body);
    ASSERT_TRUE(parts.ok()) << ct;
    ASSERT_EQ(parts->size(), 1u) << ct;
    EXPECT_EQ((*parts)[0].data, "1");
  }
  // The boundary key is matched in lower case only, unlike the name parameter of a part, which may
  // be written NAME.
  for (const char* ct : {"multipart/form-data; Boundary=abc", "multipart/form-data", ""}) {
    auto parts = parse_multipart(ct, body);
    ASSERT_FALSE(parts.ok()) << ct;
    EXPECT_EQ(parts.error(), "multipart body without a boundary");
  }
}

TEST(Multipart, PartsAndTheirHeaders) {
  using namespace std::string_literals;
  // The s suffix makes a std::string that keeps the NUL byte in the second part; a plain literal
  // would end there. One delimiter ends in a bare LF, which is accepted.
  const std::string body =
      "preamble\r\n--B\r\n"
      "Content-Disposition: form-data; name=file; filename=\"a b.txt\"\r\n"
      "CONTENT-TYPE:  text/plain \r\n\r\n"
      "line1\r\nline2\r\n--B\n"
      "content-disposition: form-data; NAME=x\r\n\r\n"
      "\x00\xff binary\r\n--B\r\n"
      "X-Other: y\r\n\r\n"
      "no name\r\n--B--\r\nepilogue"s;
  auto parts = parse_multipart("multipart/form-data; boundary=B", body);
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].filename, "a b.txt");
  EXPECT_EQ((*parts)[0].content_type, "text/plain");
  EXPECT_EQ((*parts)[0].data, "line1\r\nline2");
  EXPECT_EQ((*parts)[1].name, "x");
  // An absent filename is an empty optional, not an empty string, and an absent content type
  // becomes application/octet-stream.
  EXPECT_FALSE((*parts)[1].filename);
  EXPECT_EQ((*parts)[1].content_type, "application/octet-stream");
  EXPECT_EQ((*parts)[1].data, std::string("\x00\xff binary", 9));
  // A part without a Content-Disposition is still returned, with an empty name.
  EXPECT_EQ((*parts)[2].name, "");
}

// Malformed input gives ok with fewer parts, so a caller cannot tell from the result that
// something was dropped.
TEST(Multipart, MalformedEndsTheListEarly) {
  // The last part has no closing marker: only the first comes back.
  auto a = parse_multipart("x; boundary=B", "--B\r\nH: 1\r\n\r\none\r\n--B\r\nH: 2\r\n\r\ntwo, never closed");
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->size(), 1u);
  EXPECT_EQ((*a)[0].data, "one");
  // A header block ended by LF LF is not found.
  auto b = parse_multipart("x; boundary=B", "--B\nH: 1\n\ndata\r\n--B--");
  ASSERT_TRUE(b.ok());
  EXPECT_TRUE(b->empty());
  // Nothing after the delimiter.
  auto c = parse_multipart("x; boundary=B", "--B\r\n");
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->empty());
}

TEST(HeaderParam, Table) {
  struct Case {
    const char* block;
    const char* name;
    std::optional<std::string> want;
  };
  // Only Content-Disposition lines count, and a later one is searched when the first lacks the
  // parameter. A semicolon ends the value even inside quotes, so "a;b" gives a; a backslash is
  // kept as it stands; filename* does not match filename.
  const Case cases[] = {
      {"Content-Disposition: form-data; name=\"f\"", "name", "f"},
      {"Content-Disposition: form-data; NAME=x", "name", "x"},
      {"content-disposition: form-data; name=a\\b", "name", "a\\b"},
      {"Content-Disposition: form-data; filename=\"a;b\"", "filename", "a"},
      {"Content-Disposition: form-data; filename*=UTF-8''x", "filename", std::nullopt},
      {"Content-Type: text/plain; name=x", "name", std::nullopt},
      {"X: 1\r\nContent-Disposition: form-data\r\nContent-Disposition: form-data; name=late", "name", "late"},
  };
  for (const Case& c : cases) EXPECT_EQ(header_param(c.block, c.name), c.want) << c.block;
}

// The form readers on real requests: caps are refusals, never cuts.
class FormReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = http::Server::listen("127.0.0.1:0");
    ASSERT_TRUE(s.ok()) << s.error();
    server = std::move(s.value());
    gwtest::host_port = server->port();
    ASSERT_TRUE(server->serve([this](http::Request req) {
      // The lock is held while the handler runs, so current cannot be replaced during a call.
      std::lock_guard<std::mutex> g(mu);
      if (current) current(req);
    }).ok());
  }
  // Sends `raw` and hands its request to `fn` (on the server's worker).
  template <class Fn>
  gwtest::Answer run(const std::string& raw, Fn fn) {
    {
      // The lock must be released before the roundtrip: the server's handler takes it too, and
      // would otherwise wait while this thread waits for the answer.
      std::lock_guard<std::mutex> g(mu);
      current = fn;
    }
    auto answer = gwtest::roundtrip(server->port(), raw);
    // EXPECT rather than ASSERT, whose bare return does not compile in a function returning a
    // value. A missing answer becomes a default Answer, so callers need no check.
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(gwtest::Answer{});
  }
  std::mutex mu;
  std::function<void(http::Request&)> current;
  // Declared last and so destroyed first, while the mutex and handler that its callback uses still
  // exist.
  std::unique_ptr<http::Server> server;
};

TEST_F(FormReaders, MapAndPairs) {
  run(gwtest::post_req("/f", "a=1&b=x+y&a=2&c=%2B"), [](http::Request& r) {
    auto pairs = read_form_multi(r);
    ASSERT_TRUE(pairs.ok());
    ASSERT_EQ(pairs->size(), 4u);
    // Repeated keys are all kept, in order of arrival: index 2 is the second a.
    EXPECT_EQ((*pairs)[2], (std::pair<std::string, std::string>("a", "2")));
    r.respond(http::Response{200, {}, "ok"});
  });
  run(gwtest::post_req("/f", "a=1&b=x+y&a=2&c=%2B"), [](http::Request& r) {
    auto form = read_form(r);
    ASSERT_TRUE(form.ok());
    // In the map the last value of a repeated key wins. A plus sign decodes to a space, while %2B
    // stays a literal plus.
    EXPECT_EQ((*form)["a"], "2");
    EXPECT_EQ((*form)["b"], "x y");
    EXPECT_EQ((*form)["c"], "+");
    r.respond(http::Response{200, {}, "ok"});
  });
}

TEST_F(FormReaders, FormOverTwoMiBIsRefused413) {
  // With "x=" in front the body is kFormCap + 3 bytes long.
  std::string big(kFormCap + 1, 'a');
  auto a = run(gwtest::post_req("/f", "x=" + big), [](http::Request& r) {
    auto form = read_form(r);
    ASSERT_FALSE(form.ok());
    EXPECT_EQ(form.error(), "reading the form body: the form is larger than 2 MiB (2097152 bytes)");
    refuse_read(r, form.error());
  });
  EXPECT_EQ(a.status, 413);
  EXPECT_NE(a.body.find("larger than 2 MiB"), std::string::npos);
}

TEST_F(FormReaders, ChunkedFormOverCapIsRefused) {
  std::string chunk(1 << 20, 'b');
  std::string raw = "POST /f HTTP/1.1\r\n" + gwtest::host_line() + "Transfer-Encoding: chunked\r\n\r\n";
  // Each chunk is 0x100000 bytes, 1 MiB, so three pass the 2 MiB cap. No length is declared, so
  // the reader has to count as it reads.
  for (int i = 0; i < 3; ++i) raw += "100000\r\n" + chunk + "\r\n";
  raw += "0\r\n\r\n";
  auto a = run(raw, [](http::Request& r) {
    auto form = read_form(r);
    ASSERT_FALSE(form.ok());
    refuse_read(r, form.error());
  });
  EXPECT_EQ(a.status, 413);
}

TEST_F(FormReaders, FormAtTheCapIsRead) {
  // The two bytes of "x=" count towards the cap, so this body is exactly kFormCap long.
  std::string body = "x=" + std::string(kFormCap - 2, 'a');
  run(gwtest::post_req("/f", body), [](http::Request& r) {
    auto form = read_form(r);
    ASSERT_TRUE(form.ok());
    EXPECT_EQ((*form)["x"].size(), kFormCap - 2);
    r.respond(http::Response{200, {}, ""});
  });
}

TEST_F(FormReaders, RawBodyCap) {
  // Declares one byte over the cap and sends no body: the refusal must come from the declared
  // length alone, as waiting for data would get nowhere.
  auto a = run("POST /f HTTP/1.1\r\nContent-Length: 20971521\r\n\r\n", [](http::Request& r) {
    auto body = read_raw_body(r);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error(), "reading the body: the body is larger than 20 MiB (20971520 bytes)");
    refuse_read(r, body.error());
  });
  EXPECT_EQ(a.status, 413);
}

}  // namespace
}  // namespace gateway
