// The OAuth refresh grant against a small HTTP server on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "sorvaline/sync/session.h"

namespace sv = sorvaline::sync;

namespace {

// Answers one request with `status` and `body`, keeping what it received.
class OneShotServer {
 public:
  // The address is zeroed, so the bind asks for port 0 and the kernel picks a free one. Listening
  // starts before the thread does, so a client can connect as soon as the constructor returns.
  OneShotServer(int status, std::string body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t len = sizeof a;
    // Reads back the port the kernel chose; url() depends on it.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // status and body are captured by value because the thread goes on after the constructor's
    // parameters are gone.
    thread_ = std::thread([this, status, body] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      // TCP may deliver the request in pieces, so reading goes on until the headers and the
      // announced body are both in.
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<std::size_t>(n));
        auto end = request_.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        auto cl = request_.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", and stoul stops at the line's end. Without that
        // header the request counts as complete at the blank line.
        std::size_t want = cl == std::string::npos ? 0 : std::stoul(request_.substr(cl + 16));
        if (request_.size() >= end + 4 + want) break;
      }
      std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
      ::close(c);
    });
  }
  // If no client ever connected, the thread still sits in accept; on Linux the shutdown wakes it
  // with an error. The join comes before the close so that the descriptor is not closed while the
  // thread uses it.
  ~OneShotServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/token"; }
  // The thread's last append comes before its reply, so read this only once the client has its
  // answer.
  const std::string& request() const { return request_; }

 private:
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

TEST(OAuthRefresh, AnswersMapToResults) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: success
    std::string access, refresh;
    uint64_t expires;
  };
  // Without a refresh_token in the answer the one passed in, "r-old", is kept. An expires_in that
  // is missing or is a string gives 3600.
  const Case cases[] = {
      {200, R"({"access_token":"new","refresh_token":"r2","expires_in":120})", "", "new", "r2", 120},
      {200, R"({"access_token":"new"})", "", "new", "r-old", 3600},
      {200, R"({"access_token":"new","expires_in":"60"})", "", "new", "r-old", 3600},
      {200, R"({"access_token":7})", "the token response has no access_token", "", "", 0},
      {200, "not json", "token response is not json: ", "", "", 0},
      {400, R"({"error":"invalid_grant"})", "token endpoint answered 400", "", "", 0},
  };
  for (const auto& c : cases) {
    OneShotServer srv(c.status, c.body);
    auto r = sv::refresh_access_token(srv.url(), "client 1", "r-old", "https://mail.example/ imap");
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.body << ": " << r.error();
      EXPECT_EQ(r->access_token, c.access);
      EXPECT_EQ(r->refresh_token, c.refresh);
      EXPECT_EQ(r->expires_in, c.expires);
    } else {
      ASSERT_FALSE(r.ok()) << c.body;
      // rfind with position 0 is a starts-with test, which leaves room for details after the
      // prefix.
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
    }
  }
}

TEST(OAuthRefresh, SendsTheFormInOrder) {
  OneShotServer srv(200, R"({"access_token":"a"})");
  ASSERT_TRUE(sv::refresh_access_token(srv.url(), "id&1", "tok", "s").ok());
  EXPECT_NE(srv.request().find("Content-Type: application/x-www-form-urlencoded"), std::string::npos);
  // The leading blank line pins grant_type to the start of the body. The & in "id&1" must arrive
  // as %26, or it would split the field in two.
  EXPECT_NE(srv.request().find("\r\n\r\ngrant_type=refresh_token&client_id=id%261&refresh_token=tok&scope=s"),
            std::string::npos)
      << srv.request();
}

TEST(OAuthRefresh, RefusesPlainHttpToOtherHostsAndReportsUnreachable) {
  auto r = sv::refresh_access_token("http://token.example.org/t", "c", "r", "s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("token endpoint unreachable: ", 0), 0u);
  auto closed = sv::refresh_access_token("http://127.0.0.1:1/t", "c", "r", "s");
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().rfind("token endpoint unreachable: ", 0), 0u) << closed.error();
}

}  // namespace
