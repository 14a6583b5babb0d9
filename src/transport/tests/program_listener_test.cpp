// The real program listening with --ttp: a client pinned to the key the
// program prints completes the hybrid handshake and gets sealed answers;
// a client pinned to another key is refused.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/crypto/bytes.h"
#include "core/crypto/ed25519.h"
#include "core/proc/proc.h"
#include "testsupport/net.h"
#include "transport/handshake.h"
#include "transport/secured.h"
#include "transport/serve.h"
#include "transport/stream.h"

namespace {

namespace fs = std::filesystem;
using testsupport::free_port;

std::string read_line(int fd) {
  std::string line;
  testsupport::read_line(fd, line);
  return line;
}

class ProgramListener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tovu-ttp-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    addr_ = "127.0.0.1:" + std::to_string(free_port());
    auto child = core::proc::start({TOVU_ZEDAZUR_BIN, "--headless", "--port", "0", "--store",
                                    (dir_ / "data").string(), "--ttp", addr_});
    ASSERT_TRUE(child.ok()) << child.error();
    child_ = std::move(*child);
    read_line(child_.stdout_fd());  // the gateway address
    read_line(child_.stdout_fd());  // the store
    const std::string key_line = read_line(child_.stdout_fd());
    ASSERT_EQ(key_line.rfind("pubkey: ", 0), 0u) << key_line;
    auto key = core::crypto::hex_decode(key_line.substr(8));
    ASSERT_TRUE(key.ok() && key->size() == 32);
    std::copy(key->begin(), key->end(), server_key_.begin());
  }
  void TearDown() override {
    child_.kill();
    fs::remove_all(dir_);
  }

  // Dials the listener, retrying while it comes up.
  int dial() {
    for (int i = 0; i < 100; ++i) {
      auto fd = transport::dial_tcp(addr_, std::chrono::seconds(5));
      if (fd.ok()) return *fd;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  fs::path dir_;
  std::string addr_;
  core::crypto::Key32 server_key_{};
  core::proc::Child child_;
};

TEST_F(ProgramListener, PinnedClientGetsASealedAnswer) {
  const int fd = dial();
  ASSERT_GE(fd, 0);
  transport::FdReader r(fd);
  transport::FdWriter w(fd);
  auto me = core::crypto::ed25519_generate();
  ASSERT_TRUE(me.ok());
  auto keys = transport::client_handshake(r, w, server_key_, *me);
  ASSERT_TRUE(keys.ok()) << keys.error();
  const std::string ping = R"({"op":"ping"})";
  auto answer = transport::send_one_op(r, w, *keys, 1, core::crypto::as_bytes(ping));
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer,
            R"({"code":"refused","detail":"this bearer carries msg, get, file and call, not \"ping\"","ok":false})");
  // The channel stays open after a refusal, and the next operation is
  // carried out.
  const std::string msg = R"({"op":"msg","from":"ann","text":"hello"})";
  auto again = transport::send_one_op(r, w, *keys, 2, core::crypto::as_bytes(msg));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_NE(again->find(R"("stored":"3.1.1.1")"), std::string::npos) << *again;
  close(fd);
}

TEST_F(ProgramListener, AClientPinnedToAnotherKeyRefusesTheProgram) {
  const int fd = dial();
  ASSERT_GE(fd, 0);
  transport::FdReader r(fd);
  transport::FdWriter w(fd);
  auto me = core::crypto::ed25519_generate();
  auto other = core::crypto::ed25519_generate();
  ASSERT_TRUE(me.ok() && other.ok());
  auto keys = transport::client_handshake(r, w, other->public_key, *me);
  ASSERT_FALSE(keys.ok());
  EXPECT_NE(keys.error().find(core::crypto::hex_encode(server_key_)), std::string::npos) << keys.error();
  close(fd);
}

// True when the peer closed `fd` before `deadline`.
bool closed_by_peer(int fd, std::chrono::steady_clock::time_point deadline) {
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char b;
    return recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
  }
  return false;
}

// A flood of idle connections fills the listener's cap: the next one is
// closed at once instead of taking a thread, and once the flood goes away
// a real peer completes its handshake.
TEST_F(ProgramListener, CapReachedThenAHandshakeCompletesOnceConnectionsClose) {
  const std::size_t cap = transport::ServeConfig{}.max_connections;
  std::vector<int> idle;
  const int first = dial();
  ASSERT_GE(first, 0);
  idle.push_back(first);
  const auto flood_start = std::chrono::steady_clock::now();
  while (idle.size() < cap) {
    auto fd = transport::dial_tcp(addr_, std::chrono::seconds(5));
    ASSERT_TRUE(fd.ok()) << fd.error();
    idle.push_back(*fd);
  }
  auto over = transport::dial_tcp(addr_, std::chrono::seconds(5));
  ASSERT_TRUE(over.ok()) << over.error();
  // Closed long before the handshake deadline would close an idle one.
  EXPECT_TRUE(closed_by_peer(*over, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  close(*over);
  if (std::chrono::steady_clock::now() - flood_start < std::chrono::seconds(8)) {
    pollfd p{first, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a connection under the cap was closed early";
  }
  for (int fd : idle) close(fd);

  auto me = core::crypto::ed25519_generate();
  ASSERT_TRUE(me.ok());
  bool done = false;
  std::string last;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < until) {
    const int fd = dial();
    ASSERT_GE(fd, 0);
    transport::FdReader r(fd);
    transport::FdWriter w(fd);
    auto keys = transport::client_handshake(r, w, server_key_, *me);
    done = keys.ok();
    if (!done) {
      last = keys.error();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(fd);
  }
  EXPECT_TRUE(done) << last;
}

}  // namespace
