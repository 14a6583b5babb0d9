// Our two halves against an independent JavaScript peer (noble's ML-KEM,
// Ed25519, X25519, HKDF and AES-GCM): its client against our listener and
// our client against its server, with sealed cells both ways.
#include <gtest/gtest.h>
#include <poll.h>

#include <sstream>
#include <thread>

#include "core/crypto/hash.h"
#include "core/proc/proc.h"
#include "support.h"
#include "mailbox/envelope.h"
#include "transport/serve.h"

using namespace transport;
namespace cc = core::crypto;

namespace {

const Ed25519Key kOurs = ttest::identity(0x21);
// The peer takes its seed as hex text, so 64 times the digit 3 means 32 bytes of 0x33.
// node_identity builds the same key pair here, which lets the tests predict the peer's public key.
const std::string kNodeSeed(64, '3');  // 0x33 * 32

Ed25519Key node_identity() { return ttest::identity(0x33); }

// Reads one line from fd within the time limit.
bool read_line(int fd, std::string& line, int ms = 15000) {
  line.clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char c;
    if (::read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line += c;
  }
}

// Runs until read_line fails, normally at end of stream. Text after the last newline is not
// returned.
std::vector<std::string> read_lines(int fd) {
  std::vector<std::string> out;
  std::string line;
  while (read_line(fd, line)) out.push_back(line);
  return out;
}

}  // namespace

TEST(Interop, NodeClientAgainstOurListener) {
  ttest::LogCapture log;
  ServeConfig cfg;
  cfg.identity = kOurs;
  cfg.log = log.sink();
  // Answers with the client key the handshake proved and the op's size in bytes, so the peer's
  // output shows both what arrived and from whom.
  cfg.handler = [](const Key32& client, const std::string& op) -> core::Result<std::string> {
    return "{\"from\":\"" + cc::hex_encode(client) + "\",\"got\":" + std::to_string(op.size()) + "}";
  };
  // Port 0 lets the system pick a free one; the real number is read back from the listener.
  auto l = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::thread t([&] { accept_loop(*l, {node_identity().public_key}, cfg); });
  std::string addr = "127.0.0.1:" + std::to_string(l->port());
  std::string big(1022, 'q');
  auto out = core::proc::run({"node", "interop/peer.mjs", "client", addr, cc::hex_encode(kOurs.public_key),
                              kNodeSeed, "{\"op\":\"ping\"}", "é✓", big},
                             "", std::chrono::seconds(30));
  // The loop must end before the join, and the join comes before the first ASSERT: leaving the
  // test with a joinable std::thread would end the process.
  l->stop();
  t.join();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status, 0) << out->out << out->err;
  std::string from = cc::hex_encode(node_identity().public_key);
  // Sizes are in bytes, not characters: é takes two in UTF-8 and ✓ three, hence 5. The third op
  // has 1022 bytes, the most one cell carries.
  EXPECT_EQ(out->out, "answer 1 {\"from\":\"" + from + "\",\"got\":13}\n"
                      "answer 2 {\"from\":\"" + from + "\",\"got\":5}\n"
                      "answer 3 {\"from\":\"" + from + "\",\"got\":1022}\n"
                      "done\n");
  // An orderly session, closed by the peer, leaves no line in the log.
  EXPECT_TRUE(log.lines().empty());
}

TEST(Interop, NodeClientIsRefusedWhenUnlisted) {
  ttest::LogCapture log;
  ServeConfig cfg;
  cfg.identity = kOurs;
  cfg.log = log.sink();
  cfg.handler = [](const Key32&, const std::string& op) -> core::Result<std::string> { return op; };
  auto l = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  // The list holds another key than the peer's. An empty list would have admitted it.
  std::thread t([&] { accept_loop(*l, {ttest::identity(0x44).public_key}, cfg); });
  std::string addr = "127.0.0.1:" + std::to_string(l->port());
  auto out = core::proc::run({"node", "interop/peer.mjs", "client", addr, cc::hex_encode(kOurs.public_key),
                              kNodeSeed, "x"},
                             "", std::chrono::seconds(30));
  ASSERT_TRUE(out.ok());
  EXPECT_NE(out->status, 0);
  // The line is logged on the listener's side, so the test waits for it instead of looking once.
  EXPECT_TRUE(log.wait_for("tovu-contact: transport: unlisted client key " +
                           cc::hex_encode(node_identity().public_key)));
  l->stop();
  t.join();
}

TEST(Interop, OurClientAgainstNodeServer) {
  auto child = core::proc::start({"node", "interop/peer.mjs", "server", kNodeSeed});
  ASSERT_TRUE(child.ok()) << child.error();
  std::string line;
  ASSERT_TRUE(read_line(child->stdout_fd(), line)) << "node server did not start";
  // The peer announces itself with one line holding a word, its port and its public key, separated
  // by spaces.
  std::istringstream in(line);
  std::string word, port, pub;
  in >> word >> port >> pub;
  ASSERT_EQ(word, "listening");
  EXPECT_EQ(pub, cc::hex_encode(node_identity().public_key));

  auto fd = dial_tcp("127.0.0.1:" + port, std::chrono::seconds(10));
  ASSERT_TRUE(fd.ok()) << fd.error();
  FdReader r(*fd);
  FdWriter w(*fd);
  auto keys = client_handshake(r, w, node_identity().public_key, kOurs);
  ASSERT_TRUE(keys.ok()) << keys.error();
  // The peer puts the op into its answer as a JSON string, so the quotes of a JSON op come back
  // escaped.
  EXPECT_EQ(*send_one_op(r, w, *keys, 1, cc::as_bytes("{\"a\":1}")), "{\"node\":\"{\\\"a\\\":1}\"}");
  // The seq must rise within a session, so the second op uses 2.
  EXPECT_EQ(*send_one_op(r, w, *keys, 2, cc::as_bytes("second")), "{\"node\":\"second\"}");
  // Tells the peer that the session is over; its last output line, "end", depends on this.
  ASSERT_TRUE(write_exact(w, frame(kKindEnd, 0, {})).ok());
  ::close(*fd);
  // Reads the output to its end before waiting for the exit status, so the peer cannot stall on a
  // full pipe.
  auto rest = read_lines(child->stdout_fd());
  auto status = child->wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(*status, 0);
  std::vector<std::string> want = {"client " + cc::hex_encode(kOurs.public_key), "op {\"a\":1}",
                                   "op second", "end"};
  EXPECT_EQ(rest, want);
}

TEST(Interop, NodeServerWithAnotherKeyFailsOurPin) {
  auto child = core::proc::start({"node", "interop/peer.mjs", "server", kNodeSeed});
  ASSERT_TRUE(child.ok());
  std::string line;
  ASSERT_TRUE(read_line(child->stdout_fd(), line));
  // "listening " is 10 characters long, so the port starts at index 10 and runs to the next space.
  std::string port = line.substr(10, line.find(' ', 10) - 10);
  auto fd = dial_tcp("127.0.0.1:" + port, std::chrono::seconds(10));
  ASSERT_TRUE(fd.ok());
  FdReader r(*fd);
  FdWriter w(*fd);
  Key32 pin = ttest::identity(0x55).public_key;
  auto keys = client_handshake(r, w, pin, kOurs);
  ::close(*fd);
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error(), "the server's signing key is " + cc::hex_encode(node_identity().public_key) +
                              " but this connection pinned " + cc::hex_encode(pin));
  // The handshake was abandoned, so the child is stopped here and not expected to finish by
  // itself.
  child->kill();
}

// Mailbox envelopes: sealed by the JavaScript stack, opened here, and the
// other way round; a flipped byte fails on both sides.
TEST(Interop, MailboxEnvelopesBothWays) {
  const Ed25519Key bob = ttest::identity(0x62);
  const std::string text = R"({"op":"msg","text":"hors ligne ✓","ts":5})";
  auto sealed = core::proc::run({"node", "interop/ttx1.mjs", "seal", cc::hex_encode(bob.public_key), text}, "",
                                std::chrono::seconds(30));
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  ASSERT_EQ(sealed->status, 0) << sealed->err;
  // The script ends its hex output with a newline, which has to go before decoding.
  auto env = cc::hex_decode(sealed->out.substr(0, sealed->out.size() - 1));
  ASSERT_TRUE(env.ok());
  // An envelope is 64 bytes longer than its text, counted in bytes because the ✓ takes three.
  EXPECT_EQ(env->size(), 64 + text.size());
  auto opened = mailbox::open_with(bob, *env);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), text);
  // The same envelope must not open with another identity's key.
  EXPECT_FALSE(mailbox::open_with(ttest::identity(0x63), *env).ok());

  auto ours = mailbox::seal_to(bob.public_key, cc::as_bytes(text));
  ASSERT_TRUE(ours.ok());
  const std::string seed(64, '6');  // 0x66 repeated: not bob's seed
  // The seed behind ttest::identity(0x62), as hex, so the script opens with the same key pair as
  // bob.
  const std::string bob_seed = cc::hex_encode(std::vector<std::uint8_t>(32, 0x62));
  auto back = core::proc::run({"node", "interop/ttx1.mjs", "open", bob_seed, cc::hex_encode(*ours)}, "",
                              std::chrono::seconds(30));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->status, 0) << back->err;
  EXPECT_EQ(back->out, text + "\n");
  cc::Bytes flipped = *ours;
  flipped[60] ^= 1;
  auto bad = core::proc::run({"node", "interop/ttx1.mjs", "open", bob_seed, cc::hex_encode(flipped)}, "",
                             std::chrono::seconds(30));
  ASSERT_TRUE(bad.ok());
  // The script reports a failed open through its exit status, so any value but 0 counts as a
  // refusal.
  EXPECT_NE(bad->status, 0);
  auto other = core::proc::run({"node", "interop/ttx1.mjs", "open", seed, cc::hex_encode(*ours)}, "",
                               std::chrono::seconds(30));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->status, 0);
}
