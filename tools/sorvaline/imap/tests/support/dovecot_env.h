// Test support: the Dovecot started by scripts/services/dovecot (its KEY=VALUE
// file named by an environment variable), fresh users per test, and a
// transport wrapper that cuts the connection after a number of bytes.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "sorvaline/imap/client.h"
#include "sorvaline/imap/transport.h"

namespace tovu_test {

struct Dovecot {
  bool ok = false;
  std::string host, ca, passwd, mail;
  uint16_t imaps_port = 0, imap_port = 0;
  std::string uid, gid;
  std::string pass;  // every user name not in the passwd-file logs in with it

  static Dovecot from_env(const char* var = "TOVU_DOVECOT_ENV") {
    Dovecot d;
    const char* path = std::getenv(var);
    if (!path) return d;
    std::ifstream in(path);
    std::map<std::string, std::string> kv;
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (!kv.count("DOVECOT_IMAPS_PORT")) return d;
    d.host = kv["DOVECOT_HOST"];
    d.ca = kv["DOVECOT_CA"];
    d.passwd = kv["DOVECOT_PASSWD"];
    d.mail = kv["DOVECOT_MAIL"];
    d.uid = kv["DOVECOT_UID"];
    d.gid = kv["DOVECOT_GID"];
    d.pass = kv["DOVECOT_ANY_PASS"];
    d.imaps_port = static_cast<uint16_t>(std::stoi(kv["DOVECOT_IMAPS_PORT"]));
    d.imap_port = static_cast<uint16_t>(std::stoi(kv["DOVECOT_IMAP_PORT"]));
    d.ok = true;
    return d;
  }

  // A login name unique to this process and call, with an empty mailbox;
  // it logs in with `pass`.
  std::string new_user(const std::string& stem) const {
    static std::atomic<int> n{0};
    std::random_device rd;
    return stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + "-" +
           std::to_string(rd() % 100000);
  }

  sorvaline::imap::Endpoint endpoint(bool implicit = true) const {
    sorvaline::imap::Endpoint e;
    e.host = host;
    e.port = implicit ? imaps_port : imap_port;
    e.implicit_tls = implicit;
    e.tls.ca_file = ca;
    e.io_timeout = std::chrono::milliseconds(10000);
    e.connect_timeout = std::chrono::milliseconds(5000);
    return e;
  }

  // A logged-in session for seeding and checking mailboxes.
  std::unique_ptr<sorvaline::imap::Session> session(const std::string& user, const std::string& pass) const {
    auto s = sorvaline::imap::Session::open(endpoint());
    if (!s) return nullptr;
    if (!s.value()->login(user, pass)) return nullptr;
    return std::move(s.value());
  }
};

// Passes bytes through until `budget` bytes have been read, then behaves as
// a connection the server dropped.
class CuttingTransport : public sorvaline::imap::ForwardingTransport {
 public:
  CuttingTransport(std::unique_ptr<Transport> inner, std::size_t budget)
      : ForwardingTransport(std::move(inner)), left_(budget) {}
  core::Result<std::size_t> read_some(char* buf, std::size_t cap) override {
    if (left_ == 0) return std::size_t{0};
    auto n = inner().read_some(buf, std::min(cap, left_));
    if (n) left_ -= n.value();
    return n;
  }

 private:
  std::size_t left_;
};

inline std::string message(const std::string& from, const std::string& subject, const std::string& body,
                           const std::string& extra_headers = "") {
  return "From: " + from + "\r\nTo: someone@example.org\r\nSubject: " + subject +
         "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + std::to_string(std::hash<std::string>{}(subject + body)) +
         "@test>\r\n" + extra_headers + "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
}

}  // namespace tovu_test
