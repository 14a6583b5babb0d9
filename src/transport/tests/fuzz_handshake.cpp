// Both handshake halves reading arbitrary peer bytes: the server reading a
// hello, the client reading a reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "transport/handshake.h"

namespace {
class BytesReader : public transport::Reader {
 public:
  BytesReader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  core::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    std::size_t k = std::min(buf.size(), n_ - pos_);
    std::copy_n(d_ + pos_, k, buf.begin());
    pos_ += k;
    return k;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_, pos_ = 0;
};

class NullWriter : public transport::Writer {
 public:
  core::Status write_all(core::crypto::ByteView) override { return core::ok(); }
};

const core::crypto::Ed25519Key& identity(std::uint8_t fill) {
  static auto a = *core::crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, 1));
  static auto b = *core::crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, 2));
  return fill == 1 ? a : b;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  NullWriter w;
  BytesReader r(data + 1, size - 1);
  // The first byte picks the half, so one corpus drives both.
  if (data[0] & 1) {
    auto s = transport::client_handshake(r, w, identity(2).public_key, identity(1));
    (void)s;
  } else {
    std::vector<core::crypto::Key32> allow;
    if (data[0] & 2) allow.push_back(identity(1).public_key);
    auto s = transport::server_handshake(r, w, allow, identity(2));
    (void)s;
  }
  return 0;
}
