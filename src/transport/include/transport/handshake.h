// The hybrid handshake: the client's hello (kind 1) and the server's reply
// (kind 2), each signed with the sender's Ed25519 identity key; X25519 and
// ML-KEM-768 shared secrets feed HKDF-SHA256 salted with the transcript
// hash. Every secret is fresh per handshake and dropped afterwards.
// Thread-safe: nothing is shared between handshakes.
#pragma once

#include <utility>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/crypto/mlkem.h"
#include "transport/secured.h"

namespace transport {

inline constexpr std::size_t kHelloLen = 1312;
inline constexpr std::size_t kReplyLen = 1216;

using core::crypto::Ed25519Key;

struct MlkemPair {
  core::crypto::MlkemDk dk{};
  core::crypto::MlkemEk ek{};
};

// ML-KEM-768 from 64 bytes of the system's random source.
core::Result<MlkemPair> mlkem_keypair();
// Encapsulation with 32 random bytes; the key must pass the input check.
core::Result<core::crypto::MlkemEncapsulation> mlkem_encapsulate(ByteView ek);
// The key schedule: HKDF-SHA256(salt, ikm, the key-schedule label, 64)
// split into the client's and the server's sealing keys.
std::pair<Key32, Key32> hkdf(ByteView ikm, ByteView salt);

// The client half over a connected stream; the pin is the server's
// identity key as the caller knows it.
core::Result<Secured> client_handshake(Reader& r, Writer& w, const Key32& pin,
                                       const Ed25519Key& identity);

struct ServerSession {
  Secured keys;
  Key32 client_key{};  // the client's authenticated Ed25519 key
};

// The server half: reads the hello, checks it (allow list before the
// signature), writes the reply. An empty allow list admits every client
// whose hello verifies.
core::Result<ServerSession> server_handshake(Reader& r, Writer& w, const std::vector<Key32>& allow,
                                             const Ed25519Key& identity);

// The signed texts, exposed for tests and other peers' checks.
std::string hello_text(const Key32& ed_pub, const Key32& x_pub, ByteView ek);
std::string reply_text(const Key32& hello_hash, const Key32& x_pub, ByteView ct,
                       const Key32& ed_pub);

}  // namespace transport
