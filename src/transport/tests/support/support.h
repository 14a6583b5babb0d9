// Small helpers shared by the transport tests.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/crypto/ed25519.h"
#include "transport/serve.h"

namespace ttest {

// A connected pair of stream sockets, closed at the end of scope.
struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      a = fds[0];
      b = fds[1];
    }
  }
  ~SocketPair() {
    close_a();
    close_b();
  }
  void close_a() {
    if (a >= 0) ::close(a);
    a = -1;
  }
  void close_b() {
    if (b >= 0) ::close(b);
    b = -1;
  }
};

// Collects log lines from any thread; wait_for blocks until a line holding
// the text arrives (or the time is up). The sink keeps the lines alive, so a
// connection thread that logs after the test ended writes nowhere harmful.
class LogCapture {
 public:
  transport::LogSink sink() {
    auto st = st_;
    return [st](const std::string& line) {
      std::lock_guard<std::mutex> g(st->mu);
      st->lines.push_back(line);
      st->cv.notify_all();
    };
  }
  bool wait_for(const std::string& text, int ms = 5000) {
    std::unique_lock<std::mutex> g(st_->mu);
    return st_->cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
      for (const auto& l : st_->lines)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(st_->mu);
    return st_->lines;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

inline core::crypto::Ed25519Key identity(std::uint8_t fill) {
  return core::crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, fill)).value();
}

}  // namespace ttest
