// Helpers shared by the relay's tests: signed statements, a writer that
// keeps what was written, a temporary store directory.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testsupport/keys.h"
#include "testsupport/temp_dir.h"
#include "core/crypto/ed25519.h"
#include "transport/relay_frame.h"
#include "transport/statements.h"
#include "transport/stream.h"

namespace rtest {

using core::crypto::Bytes;
using core::crypto::ByteView;
using core::crypto::Ed25519Key;

inline Ed25519Key key(std::uint8_t fill) { return testsupport::identity(fill); }

inline std::string hex(const core::crypto::Key32& k) { return core::crypto::hex_encode(k); }

inline std::string sign_hex(const Ed25519Key& k, const std::string& text) {
  return core::crypto::hex_encode(*core::crypto::ed25519_sign(k, core::crypto::as_bytes(text)));
}

inline std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Keeps every frame written to it.
struct Capture final : transport::Writer {
  std::vector<transport::RelayFrame> frames;
  core::Status write_all(ByteView data) override {
    transport::RelayFrame f;
    // The kind is read from byte 4 and the payload from byte 7 on, so each call must pass one
    // whole frame of at least 7 bytes; a 9-byte write leaves a 2-byte payload.
    f.kind = data[4];
    f.payload.assign(data.begin() + 7, data.end());
    frames.push_back(std::move(f));
    return core::ok();
  }
  std::string last_text() const { return frames.empty() ? "" : text(frames.back().payload); }
  // Here -1 stands for no frame yet, while last_text gives an empty string both then and for an
  // empty payload.
  int last_kind() const { return frames.empty() ? -1 : frames.back().kind; }
};

inline std::string binding(const Ed25519Key& k, const std::string& handle, std::uint64_t ts,
                           const std::optional<std::string>& reach = std::nullopt) {
  nlohmann::json j;
  j["handle"] = handle;
  j["pub"] = hex(k.public_key);
  if (reach) j["reach"] = *reach;
  // The statement is built from the same handle, hex key, time and reach that go into the fields,
  // so a test that alters a field afterwards has to sign again.
  j["sig"] = sign_hex(k, transport::binding_statement(handle, hex(k.public_key), ts, reach));
  j["ts"] = ts;
  return j.dump();
}

inline transport::ListingEntry listing(const Ed25519Key& k, const std::string& host, const std::string& coord,
                                       const std::string& title, const std::string& summary, const std::string& sha,
                                       std::uint64_t ts) {
  // Coord comes before host here and in listing_sig, the reverse of this helper's own parameters;
  // both are strings, so a swap would still compile.
  transport::ListingEntry e{coord, host, title, summary, sha, ts, hex(k.public_key), ""};
  e.sig = sign_hex(k, transport::listing_sig(coord, host, title, summary, sha, ts));
  return e;
}

inline std::string rating(const Ed25519Key& k, const std::string& sha, std::uint64_t stars, std::uint64_t ts,
                          bool upper_key = false) {
  nlohmann::json j;
  std::string pub = hex(k.public_key);
  // Changes only the letter case of the key field, "ab" to "AB"; the rating statement is not given
  // the key, so what is signed stays the same.
  if (upper_key)
    for (char& c : pub) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  j["pubkey"] = pub;
  j["sha256"] = sha;
  j["sig"] = sign_hex(k, transport::rating_statement(sha, stars, ts));
  j["stars"] = stars;
  j["ts"] = ts;
  return j.dump();
}

struct TempDir {
  // Must stay declared before path, whose initialiser reads it: members are initialised in
  // declaration order.
  testsupport::TempDir tmp{"relay"};
  std::string path = tmp.path;
  std::string file(const std::string& name) const { return tmp / name; }
};

}  // namespace rtest
