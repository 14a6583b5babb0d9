// Sign-in: the TLS stream comes from the IMAP client's transport; this file
// only chooses the security, maps failures onto the engine's texts and
// builds the XOAUTH2 answer.
#include "sorvaline/sync/session.h"

#include <array>

#include "base/ascii.h"

namespace sorvaline::sync {

ServerSettings server(std::string host, uint16_t port, std::string user, std::string secret, bool verify,
                      bool xoauth2) {
  ServerSettings s;
  s.host = std::move(host);
  s.port = port;
  s.user = std::move(user);
  s.secret = std::move(secret);
  s.verify = verify;
  s.xoauth2 = xoauth2;
  // Port 143 is plain IMAP: implicit TLS can never work there, STARTTLS does.
  s.starttls = port == 143;
  return s;
}

std::string XOAuth2Authenticator::initial_response() const {
  // The literal is split after \x01 because a hex escape takes every hex digit that follows, and
  // the "a" of "auth" is one. User bob with token T gives user=bob, a 0x01 byte, auth=Bearer T,
  // then two 0x01 bytes.
  return "user=" + user + "\x01" + "auth=Bearer " + access_token + "\x01\x01";
}

core::Result<Session> login_session(const ServerSettings& s) {
  imap::Endpoint ep;
  ep.host = s.host;
  ep.port = s.port;
  ep.implicit_tls = !s.starttls;
  ep.tls.verify = s.verify;
  ep.tls.ca_file = s.ca_file;
  ep.connect_timeout = s.connect_timeout;
  ep.io_timeout = s.io_timeout;
  auto session = imap::Session::open(ep);
  if (!session) {
    // The TLS settings did not apply: the text already says so.
    if (session.kind() == core::ErrorKind::invalid) return session.take_error();
    // The error kind is passed on, so a caller can still tell connection failures apart; the
    // sign-in failures below carry only text.
    return core::fail(session.kind(), "connect " + s.host + ":" + std::to_string(s.port) + " failed: " + session.error());
  }
  Session out = std::move(session.value());
  // The session's limits are read, changed and set back, so only the total differs and the other
  // limits stay as they were. This comes before sign-in so that it covers those commands too.
  imap::CommandLimits lim = out->limits();
  lim.total = s.command_timeout;
  out->set_limits(lim);
  if (s.xoauth2) {
    XOAuth2Authenticator auth{s.user, s.secret};
    std::string answer = auth.initial_response();
    // The same answer is given whatever the server's challenge says. It is captured by reference,
    // so it must outlive the call.
    auto st = out->authenticate("XOAUTH2", [&](std::string_view) { return answer; });
    if (!st) return core::fail("XOAUTH2 login as " + s.user + " failed: " + st.error());
  } else {
    auto st = out->login(s.user, s.secret);
    if (!st) return core::fail("login as " + s.user + " failed: " + st.error());
  }
  return out;
}

core::Result<Session> login_session(const std::string& host, uint16_t port, const std::string& user,
                                    const std::string& secret, bool verify, bool xoauth2) {
  return login_session(server(host, port, user, secret, verify, xoauth2));
}

bool trusts_server_filters(std::string_view host) {
  static constexpr std::array<std::string_view, 14> kDomains = {
      "gmail.com",   "googlemail.com", "outlook.com", "office365.com", "hotmail.com", "live.com", "yahoo.com",
      "icloud.com",  "me.com",         "aol.com",     "gmx.net",       "web.de",      "yandex.com", "fastmail.com"};
  const std::string h = base::ascii_lower(base::trim(host));
  if (h.empty()) return false;
  for (std::string_view d : kDomains) {
    if (h == d) return true;
    // Matches subdomains at a dot: imap.gmail.com (14) ends in gmail.com (9) and has a dot at
    // index 4, while notgmail.com has a "t" before the suffix and fails. The size test comes first
    // because the subtractions would wrap on a shorter host.
    if (h.size() > d.size() + 1 && h.compare(h.size() - d.size(), d.size(), d) == 0 &&
        h[h.size() - d.size() - 1] == '.')
      return true;
  }
  return false;
}

}  // namespace sorvaline::sync
