/*
 * Runs the two handshake halves against each other and against altered messages. capture_hello
 * takes a genuine hello from the client half, run_server feeds a byte stream to the server half
 * and keeps what it wrote, and run_client lets a callback turn the live hello into a reply. Tests
 * then change single fields by offset, so they rely on the fixed message layouts. A refusing
 * server must also have written nothing.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/crypto/hash.h"
#include "core/crypto/x25519.h"
#include "core/util.h"
#include "support.h"
#include "transport/handshake.h"
#include "transport/labels.h"

using namespace transport;
namespace cc = core::crypto;

namespace {

// Hands out as much as is asked for, and 0 once the data is used up, which the handshake sees as
// the stream ending.
class WholeReader : public Reader {
 public:
  explicit WholeReader(Bytes b) : data_(std::move(b)) {}
  core::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

class CapturingWriter : public Writer {
 public:
  core::Status write_all(ByteView d) override {
    out.insert(out.end(), d.begin(), d.end());
    return core::ok();
  }
  Bytes out;
};

const Ed25519Key kClient = ttest::identity(1);
const Ed25519Key kServer = ttest::identity(2);

// A real hello frame from the client half (which then fails to read).
Bytes capture_hello(const Ed25519Key& id = kClient) {
  // The client writes its hello before it reads, so an empty reader makes it fail just after the
  // bytes wanted here were captured.
  WholeReader nothing({});
  CapturingWriter w;
  auto r = client_handshake(nothing, w, kServer.public_key, id);
  EXPECT_FALSE(r.ok());
  return w.out;
}

struct ServerResult {
  core::Result<ServerSession> session;
  Bytes written;
};

// An empty allow list admits any client key; that default lets most tests leave the list out.
ServerResult run_server(const Bytes& stream, const std::vector<Key32>& allow = {}) {
  WholeReader r(stream);
  CapturingWriter w;
  auto s = server_handshake(r, w, allow, kServer);
  return {std::move(s), std::move(w.out)};
}

// Runs the client over a socket pair; `answer` turns the hello frame it
// sent into the bytes the client then reads.
core::Result<Secured> run_client(const std::function<Bytes(const Bytes&)>& answer,
                                 const Key32& pin = kServer.public_key) {
  ttest::SocketPair sp;
  // The client blocks until a reply comes, so it runs on its own thread while this one plays the
  // server.
  auto fut = std::async(std::launch::async, [&] {
    FdReader r(sp.a);
    FdWriter w(sp.a);
    return client_handshake(r, w, pin, kClient);
  });
  FdReader r(sp.b);
  auto hello = read_exact(r, kFrameHeaderLen + kHelloLen);
  EXPECT_TRUE(hello.ok());
  Bytes reply = answer(*hello);
  FdWriter w(sp.b);
  EXPECT_TRUE(write_exact(w, reply).ok());
  // Closing this end turns a missing or cut reply into an end of stream; otherwise the client
  // would keep waiting and get() below would hang.
  sp.close_b();
  return fut.get();
}

Bytes honest_reply(const Bytes& hello) {
  auto s = run_server(hello);
  EXPECT_TRUE(s.session.ok()) << s.session.error();
  return s.written;
}

}  // namespace

TEST(Handshake, BothSidesDeriveTheSameKeys) {
  ttest::SocketPair sp;
  // Each half waits for the other's message, so they cannot run one after the other on one thread.
  auto server = std::async(std::launch::async, [&] {
    FdReader r(sp.b);
    FdWriter w(sp.b);
    return server_handshake(r, w, {}, kServer);
  });
  FdReader r(sp.a);
  FdWriter w(sp.a);
  auto client = client_handshake(r, w, kServer.public_key, kClient);
  auto srv = server.get();
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(srv.ok()) << srv.error();
  // The keys are crossed: what one side seals with, the other opens with. The two directions must
  // not share a key.
  EXPECT_EQ(client->seal_key, srv->keys.open_key);
  EXPECT_EQ(client->open_key, srv->keys.seal_key);
  EXPECT_NE(client->seal_key, client->open_key);
  EXPECT_EQ(srv->client_key, kClient.public_key);
}

TEST(Handshake, ServerRefusesMalformedHellos) {
  Bytes hello = capture_hello();
  // The offsets used below hold for this size: the X25519 key at 0, the encapsulation key at 32,
  // the client key at 1216 and the signature from 1248 to 1311.
  ASSERT_EQ(hello.size(), kFrameHeaderLen + kHelloLen);
  ByteView payload = ByteView(hello).subspan(kFrameHeaderLen);
  Bytes bad_point(payload.begin(), payload.end());
  // y = 2 has no square root on the curve.
  std::fill(bad_point.begin() + 1216, bad_point.begin() + 1248, 0);
  // Ed25519 stores y with the lowest byte first, so a 2 followed by 31 zeros is y = 2.
  bad_point[1216] = 2;
  Bytes big_s(payload.begin(), payload.end());
  // The last byte of the signature is the top byte of its scalar. With 0xff there the value is far
  // above the group order, which is a little over 2^252.
  big_s[1311] = 0xff;
  struct Case {
    std::string name;
    Bytes stream;
    std::string error;
  } cases[] = {
      {"1311 bytes", frame(1, 0, payload.first(1311)), "not a v0 HELLO_C"},
      {"1313 bytes", [&] { Bytes p(payload.begin(), payload.end()); p.push_back(0); return frame(1, 0, p); }(),
       "not a v0 HELLO_C"},
      {"other kind", frame(3, 0, payload), "not a v0 HELLO_C"},
      {"end frame", frame(4, 0, {}), "not a v0 HELLO_C"},
      {"bad magic", Bytes(19, 'x'), "peer did not start with TTP0"},
      {"nothing", {}, "reading: the stream ended early"},
      {"bad client key", frame(1, 0, bad_point), "client key: not a valid curve point"},
      {"unparsable signature", frame(1, 0, big_s),
       "sig_c: the signature's scalar is not below the group order"},
  };
  for (const auto& c : cases) {
    auto r = run_server(c.stream);
    ASSERT_FALSE(r.session.ok()) << c.name;
    EXPECT_EQ(r.session.error(), c.error) << c.name;
    // A refused client gets no bytes back, so it learns nothing beyond the closed stream.
    EXPECT_TRUE(r.written.empty()) << c.name;
  }
}

TEST(Handshake, AnyFlippedBitOfTheSignedHelloIsRefused) {
  Bytes hello = capture_hello();
  // Positions in the X25519 key, the encapsulation key, and the signature.
  for (std::size_t at : {0u, 31u, 32u, 700u, 1215u, 1248u, 1300u}) {
    Bytes bad = hello;
    // The client key at 1216 to 1247 is not among the positions, since changing it could fail
    // earlier with another error. Position 1300 is byte 20 of the scalar, low enough that the
    // signature still parses and fails at verification.
    bad[kFrameHeaderLen + at] ^= 0x04;
    auto r = run_server(bad);
    ASSERT_FALSE(r.session.ok()) << at;
    EXPECT_EQ(r.session.error(), "the client's hello signature does not verify") << at;
    EXPECT_TRUE(r.written.empty());
  }
}

TEST(Handshake, AllowList) {
  Bytes hello = capture_hello();
  Key32 other = ttest::identity(9).public_key;
  struct Case {
    std::vector<Key32> allow;
    bool admitted;
  } cases[] = {
      {{}, true},
      {{kClient.public_key}, true},
      {{other, kClient.public_key}, true},
      {{other}, false},
  };
  for (const auto& c : cases) {
    auto r = run_server(hello, c.allow);
    EXPECT_EQ(r.session.ok(), c.admitted);
    // A reply is written exactly when the client is admitted.
    EXPECT_EQ(r.written.empty(), !c.admitted);
    if (!c.admitted) {
      EXPECT_EQ(r.session.error(), "unlisted client key " + cc::hex_encode(kClient.public_key));
    }
  }
  // The list is checked before the signature: an unlisted client with a
  // broken signature is refused as unlisted.
  Bytes broken = hello;
  broken[kFrameHeaderLen + 1250] ^= 1;
  EXPECT_EQ(run_server(broken, {other}).session.error(),
            "unlisted client key " + cc::hex_encode(kClient.public_key));
}

TEST(Handshake, BadEncapsulationKeyIsRefused) {
  // A hello whose encapsulation key fails the modulus check, correctly
  // signed so the check is reached.
  auto x = *cc::x25519_generate();
  // Coefficients are packed in 12 bits each, so bytes of 0xff read as 4095, above q = 3329.
  Bytes ek(1184, 0xff);
  auto sig = *cc::ed25519_sign(kClient, cc::as_bytes(hello_text(kClient.public_key, x.public_key, ek)));
  // The hello is put together by hand: 32 bytes of X25519 key, 1184 of encapsulation key, 32 of
  // client key and 64 of signature, 1312 in total.
  Bytes p(kHelloLen);
  std::copy(x.public_key.begin(), x.public_key.end(), p.begin());
  std::copy(ek.begin(), ek.end(), p.begin() + 32);
  std::copy(kClient.public_key.begin(), kClient.public_key.end(), p.begin() + 1216);
  std::copy(sig.begin(), sig.end(), p.begin() + 1248);
  auto r = run_server(frame(1, 0, p));
  ASSERT_FALSE(r.session.ok());
  EXPECT_EQ(r.session.error(), "peer ek: the encapsulation key holds a coefficient not below q");
}

// The reply is genuine and correctly signed by kServer; the pin alone is wrong, so the error must
// come from comparing keys.
TEST(Handshake, PinMismatchNamesBothKeys) {
  Key32 pin = ttest::identity(7).public_key;
  auto r = run_client(honest_reply, pin);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the server's signing key is " + cc::hex_encode(kServer.public_key) +
                           " but this connection pinned " + cc::hex_encode(pin));
}

TEST(Handshake, ClientRefusesBadReplies) {
  // Builds an answer that is honest except for one flipped bit. The offsets count from the start
  // of the payload: X25519 key at 0, ciphertext at 32, server key at 1120, signature from 1152 to
  // 1215. The inner lambda copies `at` because it outlives the call to flip.
  auto flip = [](std::size_t at) {
    return [at](const Bytes& hello) {
      Bytes reply = honest_reply(hello);
      reply[kFrameHeaderLen + at] ^= 0x10;
      return reply;
    };
  };
  const std::string no_verify = "the server's reply signature does not verify";
  struct Case {
    std::string name;
    std::function<Bytes(const Bytes&)> answer;
    std::string error;
  } cases[] = {
      {"x25519 key", flip(3), no_verify},
      {"ciphertext", flip(500), no_verify},
      {"signature", flip(1160), no_verify},
      {"server key", flip(1125),
       ""},  // a changed key is refused, as a bad point or as unpinned
      {"reply to another hello", [](const Bytes&) { return honest_reply(capture_hello()); },
       no_verify},
      {"wrong kind", [](const Bytes& h) { Bytes r = honest_reply(h); r[4] = 1; return r; },
       "peer did not answer with a v0 HELLO_S"},
      {"short", [](const Bytes& h) {
         Bytes r = honest_reply(h);
         // One byte less than the 1216 of a full reply, in an otherwise valid frame of the right
         // kind.
         return frame(2, 0, ByteView(r).subspan(19, 1215));
       },
       "peer did not answer with a v0 HELLO_S"},
      {"closed", [](const Bytes&) { return Bytes{}; }, "reading: the stream ended early"},
  };
  for (const auto& c : cases) {
    auto r = run_client(c.answer);
    ASSERT_FALSE(r.ok()) << c.name;
    // An empty error means that the refusal itself is checked but not its wording.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(Handshake, ReplyHeaderSeqAndReservedAreNotHashed) {
  // The client rebuilds the reply header with zeros for the transcript, so
  // a relabelled header still gives the server's keys.
  Key32 server_open{};
  auto r = run_client([&](const Bytes& hello) {
    auto s = run_server(hello);
    server_open = s.session->keys.open_key;
    Bytes reply = s.written;
    reply[6] = 0x55;   // reserved
    reply[12] = 0x77;  // seq
    return reply;
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->seal_key, server_open);
}

TEST(Handshake, KeyScheduleMatchesHkdf) {
  Bytes ikm(64, 0x42);
  Key32 salt{};
  salt[0] = 1;
  // The 64 bytes of output are split in two: the first key is bytes 0 to 31, the second 32 to 63.
  // Swapping them would break agreement with other implementations.
  auto [a, b] = hkdf(ikm, salt);
  auto okm = *cc::hkdf_sha256(ikm, salt, cc::as_bytes(kKeyScheduleLabel), 64);
  EXPECT_EQ(Bytes(a.begin(), a.end()), Bytes(okm.begin(), okm.begin() + 32));
  EXPECT_EQ(Bytes(b.begin(), b.end()), Bytes(okm.begin() + 32, okm.end()));
}

TEST(Handshake, RandomSourceFailureFailsBothHalves) {
  // Captured while the random source still works, since making a hello needs it too.
  Bytes hello = capture_hello();
  core::set_random_device("/nonexistent/random-device");
  WholeReader nothing({});
  CapturingWriter w;
  auto client = client_handshake(nothing, w, kServer.public_key, kClient);
  auto server = run_server(hello);
  core::set_random_device("");
  // The asserts wait until the device setting has been changed back: a failing ASSERT leaves the
  // test at once and would carry the broken source into later tests.
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().rfind("random: ", 0), 0u) << client.error();
  // The client must fail before sending anything, not after half a hello.
  EXPECT_TRUE(w.out.empty());
  ASSERT_FALSE(server.session.ok());
  EXPECT_EQ(server.session.error().rfind("random: ", 0), 0u) << server.session.error();
  EXPECT_TRUE(server.written.empty());
}
