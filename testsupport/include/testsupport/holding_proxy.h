// An IMAP proxy on loopback for kill tests: it ends the client's TLS with a
// certificate the client trusts, speaks TLS to the real server, and passes
// every byte through, except that once armed it holds back the server's
// tagged answer to the next command whose line holds a given text (and all
// that server sends after it on that connection). The server has acted;
// the client never learns it, which is the window a crash loses data in.
//
// One accept thread and one thread per connection, all joined by the
// destructor; held() and arm() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class HoldingProxy {
 public:
  // `cert_pem` and `key_pem` are files; the server is reached with TLS at
  // host:port without checking its certificate.
  HoldingProxy(std::string host, std::uint16_t port, std::string cert_pem, std::string key_pem);
  ~HoldingProxy();
  HoldingProxy(const HoldingProxy&) = delete;
  HoldingProxy& operator=(const HoldingProxy&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // Holds the answer to the next command (after this call) whose line
  // holds `text`, ASCII case ignored.
  void arm(std::string text);
  // Whether an answer is being held now.
  bool held() const { return held_.load(); }
  // Closes every connection (the held one too) and disarms.
  void drop_all();

 private:
  struct Conn;
  void accept_loop();
  void serve(int client_fd);

  std::string host_, cert_, key_;
  std::uint16_t upstream_port_ = 0, port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false}, held_{false};
  std::atomic<std::uint64_t> epoch_{0};  // drop_all() ends the connections of earlier epochs
  std::mutex mu_;
  std::string needle_;  // empty: not armed
  std::vector<std::thread> threads_;
  std::thread acceptor_;

  bool take_if_armed(const std::string& line);
};

}  // namespace testsupport
