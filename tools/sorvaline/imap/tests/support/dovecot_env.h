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
#include <optional>
#include <string>
#include <thread>

#include "sorvaline/imap/client.h"
#include "sorvaline/imap/transport.h"

namespace tovu_test {

struct Dovecot {
  bool ok = false;
  std::string host, ca, passwd, mail, conf;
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
    d.conf = kv["DOVECOT_CONF"];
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

  // Makes `alias` a second login name of `user`'s mailbox (as a server that
  // takes "bob" and "bob@example.org" for one mailbox): a passwd-file entry
  // with the home the shared password gives `user`. Dovecot reads the file
  // again only after a while, so this waits (up to 20 s) until the alias
  // opens that very INBOX (so `user`'s INBOX should not be empty). False
  // when it never does.
  bool add_login_alias(const std::string& alias, const std::string& user) const {
    {
      std::ofstream out(passwd, std::ios::app);
      out << alias << ":{PLAIN}" << pass << ":" << uid << ":" << gid << "::" << mail << "/" << user << "::\n";
      if (!out) return false;
    }
    // The INBOX's UIDVALIDITY and count: the fresh, empty mailbox a name
    // not yet in the file gets differs from `user`'s.
    auto validity = [&](const std::string& who) -> std::optional<std::pair<std::optional<uint32_t>, uint32_t>> {
      auto s = session(who, pass);
      if (!s) return std::nullopt;
      auto info = s->select("INBOX");
      if (!info) return std::nullopt;
      return std::make_pair(info->uidvalidity, info->exists);
    };
    auto want = validity(user);
    if (!want) return false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (validity(alias) == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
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
