// Signing in to an IMAP server (password LOGIN or SASL XOAUTH2), the OAuth 2
// token refresh, and the list of providers whose own spam filtering the
// sync trusts. Every IMAP conversation of the engine starts in
// login_session.
//
// No shared state; each call owns its connection. Errors are finished
// sentences whose part after the last colon is the failing layer's text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "sorvaline/imap/client.h"

namespace sorvaline::sync {

// How to reach and sign in to one IMAP server.
struct ServerSettings {
  std::string host;
  uint16_t port = 993;
  std::string user;
  std::string secret;     // password, or the access token when xoauth2
  bool verify = true;     // certificate chain and host name checked
  bool xoauth2 = false;
  // false: implicit TLS from the first byte; true: plain connection that is
  // upgraded with STARTTLS (required; the session never runs unencrypted).
  bool starttls = false;
  std::string ca_file;    // extra trusted CA (tests); empty: system store only
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds io_timeout{60000};       // one read or write
  std::chrono::milliseconds command_timeout{300000};  // one whole command (the greeting: io_timeout)
};

// Settings in the argument order the engine's callers use. STARTTLS is
// chosen for port 143, implicit TLS otherwise.
ServerSettings server(std::string host, uint16_t port, std::string user, std::string secret, bool verify,
                      bool xoauth2);

using Session = std::unique_ptr<imap::Session>;

// Connects, secures, reads the greeting and signs in. Errors:
// "tls setup failed: {}" (kind invalid), "connect {host}:{port} failed: {}"
// (the connection's kind),
// "login as {user} failed: {}", "XOAUTH2 login as {user} failed: {}".
core::Result<Session> login_session(const ServerSettings& s);
core::Result<Session> login_session(const std::string& host, uint16_t port, const std::string& user,
                                    const std::string& secret, bool verify, bool xoauth2);

struct XOAuth2Authenticator {
  std::string user;
  std::string access_token;
  // "user=" U 0x01 "auth=Bearer " T 0x01 0x01 (sent Base64-encoded).
  std::string initial_response() const;
};

struct TokenRefresh {
  std::string access_token;
  std::string refresh_token;
  uint64_t expires_in = 3600;
};

// One form POST to the token endpoint (20 s for the whole request).
// The endpoint must be https (plain http only to a loopback address), so
// the refresh token never travels in the clear.
core::Result<TokenRefresh> refresh_access_token(const std::string& endpoint, const std::string& client_id,
                                                const std::string& refresh_token, const std::string& scope);

// True when the IMAP host is, or is under, one of the built-in large public
// mail providers.
bool trusts_server_filters(std::string_view host);

}  // namespace sorvaline::sync
