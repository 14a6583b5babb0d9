// The WebSocket subset and relay frames over real sockets.
#include "transport/ws.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core/net/socket.h"
#include "support.h"
#include "transport/relay_frame.h"

namespace {

using core::crypto::as_bytes;
using core::crypto::Bytes;
using core::net::Deadline;
using transport::WsReader;
using transport::WsWriter;

// A failed ASSERT here returns only from this helper, so the calling test is marked failed but
// runs on, and its next read may then end in a deadline or a mismatch.
void send_raw(int fd, const Bytes& b) {
  ASSERT_TRUE(core::net::write_all(fd, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()),
                                   Deadline::after(std::chrono::seconds(5))));
}

// Builds a client-style frame with a fixed masking key, so the same payload gives the same bytes
// every run. The first byte is then rewritten as the final-fragment bit 0x80 plus the opcode: 2 is
// binary data, 0 a continuation, 8 a close, 9 a ping. Length, key and masked payload stay as
// ws_frame made them.
Bytes masked(const Bytes& payload, std::uint8_t op = 2) {
  const std::uint8_t key[4] = {1, 2, 3, 4};
  Bytes f = transport::ws_frame(payload, key);
  f[0] = static_cast<std::uint8_t>(0x80 | op);
  return f;
}

// A failed read is recorded without stopping the test and yields empty bytes, so the caller's
// comparison fails as well instead of dereferencing an error.
Bytes read_all(WsReader& r, std::size_t n) {
  auto b = transport::read_exact(r, n);
  EXPECT_TRUE(b.ok()) << b.error();
  return b.ok() ? *b : Bytes{};
}

// The path begins at the first slash, so a colon after it is part of the path: "h/x:9" gives port
// 80 and path "/x:9". A port that is missing, not a number or above 65535 falls back to 80, as
// "h:70000" shows, while "+81" is read as 81. A bracketed IPv6 host keeps its brackets, and the
// colons inside them do not start a port.
TEST(WsTarget, SplitsHostPortAndPath) {
  struct {
    const char* reach;
    const char* host;
    std::uint16_t port;
    const char* path;
  } cases[] = {
      {"h", "h", 80, "/"},          {"h:8080", "h", 8080, "/"},    {"h:8080/ws/r", "h", 8080, "/ws/r"},
      {"h:abc/x", "h", 80, "/x"},   {"h:70000", "h", 80, "/"},     {"h/x:9", "h", 80, "/x:9"},
      {"h:+81/r", "h", 81, "/r"},   {"h:/r", "h", 80, "/r"},       {"[::1]:9/p", "[::1]", 9, "/p"},
  };
  for (auto& c : cases) {
    auto t = transport::ws_target(c.reach);
    EXPECT_EQ(t.host, c.host) << c.reach;
    EXPECT_EQ(t.port, c.port) << c.reach;
    EXPECT_EQ(t.path, c.path) << c.reach;
  }
}

// The sizes sit on both sides of each switch of form. Up to 125 the length is the second byte
// itself; 126 there announces two big-endian length bytes, and 127 announces eight, so 65536 ends
// in 1, 0, 0. With a null key the mask bit stays clear and no key bytes follow the head.
TEST(WsFrame, UsesTheShortestLengthForm) {
  struct {
    std::size_t n;
    Bytes head;
  } cases[] = {
      {125, {0x82, 125}},
      {126, {0x82, 126, 0x00, 126}},
      {65535, {0x82, 126, 0xff, 0xff}},
      {65536, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
  };
  for (auto& c : cases) {
    Bytes f = transport::ws_frame(Bytes(c.n, 7), nullptr);
    EXPECT_EQ(Bytes(f.begin(), f.begin() + c.head.size()), c.head) << c.n;
    EXPECT_EQ(f.size(), c.head.size() + c.n);
  }
}

TEST(WsWriter, ClientFramesAreMaskedFreshAndEmptyWritesSendNothing) {
  ttest::SocketPair sp;
  WsWriter client(sp.a, true);
  // Had the empty write sent a frame, its header would come first and the length check on raw[1]
  // below would fail.
  ASSERT_TRUE(client.write_all({}));
  ASSERT_TRUE(client.write_all(as_bytes("hello")));
  ASSERT_TRUE(client.write_all(as_bytes("hello")));
  // Two frames of 11 bytes each: 2 of header, 4 of masking key and 5 of payload. The second
  // frame's key therefore lies at offsets 13 to 16.
  std::uint8_t raw[22];
  ASSERT_TRUE(core::net::read_exact(sp.b, raw, sizeof raw, Deadline::after(std::chrono::seconds(5))));
  EXPECT_EQ(raw[0], 0x82);
  EXPECT_EQ(raw[1], 0x80 | 5);
  EXPECT_NE(Bytes(raw + 2, raw + 6), Bytes(raw + 13, raw + 17)) << "the same masking key twice";
  // Masking is an XOR with the four key bytes in rotation, so the same XOR undoes it. The fifth
  // payload byte, raw[10], wraps round to the first key byte, raw[2].
  for (int i = 0; i < 5; ++i) EXPECT_EQ(raw[6 + i] ^ raw[2 + i % 4], "hello"[i]);
}

TEST(WsReader, IsAByteStreamAcrossMessages) {
  ttest::SocketPair sp;
  WsReader server(sp.b, true);
  send_raw(sp.a, masked(Bytes{1, 2, 3, 4, 5, 6}));
  // Only half of the message is taken, so the reader has to keep the other three bytes for the
  // next call.
  EXPECT_EQ(read_all(server, 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(read_all(server, 3), (Bytes{4, 5, 6}));
  send_raw(sp.a, masked(Bytes{1, 2, 3, 4}));
  send_raw(sp.a, masked(Bytes{}, 9));  // a ping between data frames: skipped, no pong
  send_raw(sp.a, masked(Bytes{5, 6, 7, 8}, 0));
  // One read spans both data frames, so the payload of a continuation frame joins the stream just
  // as that of a binary frame does.
  EXPECT_EQ(read_all(server, 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  std::uint8_t b;
  // A pong would arrive on this end, so the read is expected to fail once its 50 ms are up.
  EXPECT_FALSE(core::net::read_exact(sp.a, &b, 1, Deadline::after(std::chrono::milliseconds(50))).ok())
      << "the reader answered something";
}

// The mask rule depends on the role: a server-side reader takes only masked frames, a client-side
// one only unmasked frames. The two oversized cases send a header and no payload, so the refusal
// has to come from the declared length alone. The last length, 0x20001, is 131073, one byte above
// the largest accepted size of 131072.
TEST(WsReader, RefusesFramesItMustNotTake) {
  struct {
    const char* name;
    bool server;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"unmasked at the server", true, transport::ws_frame(Bytes{1}, nullptr), "a websocket frame has the wrong mask"},
      {"masked at the client", false, masked(Bytes{1}), "a websocket frame has the wrong mask"},
      {"close frame", true, masked(Bytes{}, 8), "the peer closed the websocket"},
      {"declared 2^40 bytes", false, Bytes{0x82, 127, 0, 0, 1, 0, 0, 0, 0, 0},
       "a websocket frame is too large (1099511627776 bytes)"},
      {"just over the bound", false, Bytes{0x82, 127, 0, 0, 0, 0, 0, 2, 0, 1},
       "a websocket frame is too large (131073 bytes)"},
  };
  for (auto& c : cases) {
    // Each case gets its own pair, since bytes left over from a refused frame would be read as the
    // start of the next one.
    ttest::SocketPair sp;
    WsReader r(sp.b, c.server);
    send_raw(sp.a, c.bytes);
    std::uint8_t buf[8];
    auto got = r.read_some(buf);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
}

TEST(WsReader, AnEndOfStreamIsAnErrorNotZeroBytes) {
  ttest::SocketPair sp;
  WsReader r(sp.b, true);
  // 0x85 promises a mask and five payload bytes, but only one of the four key bytes follows, so
  // the stream ends inside the header.
  send_raw(sp.a, Bytes{0x82, 0x85, 1});
  sp.close_a();
  std::uint8_t buf[8];
  auto got = r.read_some(buf);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().rfind("websocket read: ", 0), 0u) << got.error();
}

TEST(HttpHead, EndsAtTheEmptyLineAndIsBounded) {
  struct {
    std::string bytes;
    std::string error;  // empty: accepted
  } cases[] = {
      {"GET / HTTP/1.1\r\nA: b\r\n\r\n", ""},
      {std::string(8189, 'a') + "\r\n\r\n", ""},  // the end lands on byte 8193
      {std::string(8190, 'a') + "\r\n\r\n", "the websocket request is too large"},
      {"GET /\xff HTTP/1.1\r\n\r\n", "the websocket request is not utf8"},
  };
  // The boundary counts the four bytes of the closing blank line: 8189 + 4 = 8193 is accepted,
  // 8190 + 4 = 8194 is not. An accepted head is returned with that blank line included.
  for (auto& c : cases) {
    ttest::SocketPair sp;
    send_raw(sp.a, Bytes(c.bytes.begin(), c.bytes.end()));
    send_raw(sp.a, Bytes{'n', 'e', 'x', 't'});
    auto head = transport::read_http_headers(sp.b, Deadline::after(std::chrono::seconds(5)));
    if (c.error.empty()) {
      ASSERT_TRUE(head.ok()) << head.error();
      EXPECT_EQ(*head, c.bytes);
      char rest[4];
      ASSERT_TRUE(core::net::read_exact(sp.b, rest, 4, Deadline::after(std::chrono::seconds(5))));
      // Whatever follows the head must stay in the socket, because after an upgrade those bytes
      // are already websocket frames.
      EXPECT_EQ(std::string(rest, 4), "next") << "read past the head";
    } else {
      ASSERT_FALSE(head.ok());
      EXPECT_EQ(head.error(), c.error);
    }
  }
  ttest::SocketPair sp;
  send_raw(sp.a, Bytes{'G', 'E', 'T'});
  sp.close_a();
  auto early = transport::read_http_headers(sp.b, Deadline::after(std::chrono::seconds(5)));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error().rfind("reading the websocket request: ", 0), 0u) << early.error();
}

// Collects an answer until the stream ends, a read fails or a complete 101 head is in. The last
// exit matters because an upgraded connection stays open, and waiting for its end would use up the
// five seconds. For any other answer the peer's end should be closed first.
std::string read_answer(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = core::net::read_some(fd, buf, sizeof buf, Deadline::after(std::chrono::seconds(5)));
    if (!n || *n == 0) return out;
    out.append(buf, *n);
    if (out.find("\r\n\r\n") != std::string::npos && out.find("101 Switching") != std::string::npos) return out;
  }
}

// The header name is matched without regard to case, and the blanks around name and value are
// trimmed; a blank left in the key would change the hash behind the accept value. The key and the
// expected answer are the sample pair from RFC 6455.
TEST(WsAccept, AnswersTheKeyInAnyLetterCase) {
  ttest::SocketPair sp;
  std::string req = "GET /relay HTTP/1.1\r\nHost: x\r\n  SEC-WebSocket-KEY :  dGhlIHNhbXBsZSBub25jZQ==  \r\n\r\n";
  send_raw(sp.a, Bytes(req.begin(), req.end()));
  auto c = transport::ws_accept(sp.b, Deadline::after(std::chrono::seconds(5)));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(read_answer(sp.a),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WsAccept, APlainRequestGetsTheInformationPage) {
  ttest::SocketPair sp;
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  send_raw(sp.a, Bytes(req.begin(), req.end()));
  auto c = transport::ws_accept(sp.b, Deadline::after(std::chrono::seconds(5)));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "the request is not a websocket upgrade");
  // Closing this end gives read_answer its end of stream, as a 200 answer does not trigger its
  // early return.
  sp.close_b();
  std::string answer = read_answer(sp.a);
  const std::string& page = transport::relay_info_page();
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
  EXPECT_NE(page.find("This address is the TOVU relay."), std::string::npos);
  EXPECT_EQ(page.find('\n'), std::string::npos);
}

// A listening socket that answers every connection with `answer`, or
// upgrades and echoes when it is empty.
struct FakeRelay {
  explicit FakeRelay(std::string answer) : answer_(std::move(answer)) {
    auto l = core::net::listen_tcp("127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener = std::move(*l);
    port = core::net::local_port(listener.get());
    // The socket is already listening and the port known before the thread starts, so a test can
    // connect as soon as the constructor returns. The thread accepts a single connection, waiting
    // at most 10 seconds, and then ends.
    th = std::thread([this] {
      auto c = core::net::accept_tcp(listener.get(), Deadline::after(std::chrono::seconds(10)));
      if (!c) return;
      // The request is read before the canned answer goes out, since closing a TCP socket with
      // unread input can reset the connection and lose the answer.
      if (!answer_.empty()) {
        (void)transport::read_http_headers(c->get(), Deadline::after(std::chrono::seconds(5)));
        (void)core::net::write_all(c->get(), answer_, Deadline::after(std::chrono::seconds(5)));
        return;
      }
      auto ws = transport::ws_accept(c->get(), Deadline::after(std::chrono::seconds(5)));
      if (!ws) return;
      auto f = transport::read_relay_frame(ws->reader);
      if (f) (void)transport::write_relay_frame(ws->writer, f->kind, f->payload);
    });
  }
  // Destroying a thread that is still joinable would terminate the program. If no client connects,
  // the join lasts until the accept deadline.
  ~FakeRelay() { th.join(); }
  core::net::UniqueFd listener;
  std::uint16_t port = 0;
  std::thread th;
  std::string answer_;
};

TEST(WsConnect, UpgradesAndCarriesRelayFramesBothWays) {
  FakeRelay relay("");
  auto c = transport::ws_connect("127.0.0.1", relay.port, "/relay");
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(transport::write_relay_frame(c->writer, 19, as_bytes("{\"handle\":\"a\"}")));
  auto f = transport::read_relay_frame(c->reader);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->kind, 19);
  EXPECT_EQ(std::string(f->payload.begin(), f->payload.end()), "{\"handle\":\"a\"}");
}

// The error quotes just the status line, not the headers after it.
TEST(WsConnect, NamesTheAnswerThatDidNotUpgrade) {
  FakeRelay relay("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto c = transport::ws_connect("127.0.0.1", relay.port, "/");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "the relay endpoint did not upgrade (answer: HTTP/1.1 200 OK)");
}

TEST(WsConnect, NamesAnAddressThatDoesNotAnswer) {
  auto l = core::net::listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::uint16_t port = core::net::local_port(l->get());
  // Binding and then releasing a port yields a number on which nothing listens, so the connection
  // fails. Only the prefix of the error is compared, as the rest is the reason for the failure.
  l->reset();
  auto c = transport::ws_connect("127.0.0.1", port, "/");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().rfind("connecting 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << c.error();
}

// A frame is the four magic bytes, the kind, a two-byte big-endian length and the payload. For 300
// bytes the length is 0x012c, and the largest payload gives 7 + 65535 = 65542 bytes in all. One
// byte more would not fit the length field and is refused with the given size.
TEST(RelayFrame, LayoutAndLimits) {
  auto empty = transport::relay_frame(2, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, (Bytes{'T', 'T', 'R', '1', 2, 0, 0}));
  auto f300 = *transport::relay_frame(9, Bytes(300, 1));
  EXPECT_EQ(f300[5], 0x01);
  EXPECT_EQ(f300[6], 0x2c);
  auto most = *transport::relay_frame(23, Bytes(65535, 1));
  EXPECT_EQ(most.size(), 65542u);
  EXPECT_EQ(most[5], 0xff);
  EXPECT_EQ(most[6], 0xff);
  auto over = transport::relay_frame(23, Bytes(65536, 1));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "a relay frame holds at most 65535 bytes (65536 given)");
}

TEST(RelayFrame, ReadsAcrossMessagesAndRefusesOtherMagic) {
  ttest::SocketPair sp;
  WsReader r(sp.b, true);
  Bytes f = *transport::relay_frame(16, as_bytes("{\"handle\":\"bob\"}"));
  // The cut falls right after the 7-byte header, so the 16 payload bytes arrive in a websocket
  // message of their own.
  send_raw(sp.a, masked(Bytes(f.begin(), f.begin() + 7)));
  send_raw(sp.a, masked(Bytes(f.begin() + 7, f.end())));
  auto got = transport::read_relay_frame(r);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->kind, 16);
  EXPECT_EQ(got->payload.size(), 16u);

  // This header is complete and declares an empty payload, so the magic is the only thing left to
  // refuse.
  send_raw(sp.a, masked(Bytes{'T', 'T', 'P', '0', 1, 0, 0}));
  auto other = transport::read_relay_frame(r);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "peer did not start with TTR1");

  ttest::SocketPair sp2;
  WsReader r2(sp2.b, true);
  // Five of the seven header bytes arrive before the close. The error carries both layers'
  // prefixes: "reading: " in front of the WsReader's own "websocket read: ".
  send_raw(sp2.a, masked(Bytes{'T', 'T', 'R', '1', 1}));
  sp2.close_a();
  auto cut = transport::read_relay_frame(r2);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().rfind("reading: websocket read: ", 0), 0u) << cut.error();
}

}  // namespace
