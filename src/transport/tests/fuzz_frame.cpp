// Frame decoding and cell opening over arbitrary peer bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "transport/secured.h"

namespace {
class BytesReader : public transport::Reader {
 public:
  BytesReader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  core::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    // Small pieces, as a network delivers them.
    std::size_t k = std::min({buf.size(), n_ - pos_, std::size_t{97}});
    std::copy_n(d_ + pos_, k, buf.begin());
    pos_ += k;
    return k;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_, pos_ = 0;
};
}  // namespace

// Reads up to 64 frames, stopping at the first failed read, and tries to open those of the cell
// kind. Results are dropped, so what counts as a finding is a crash or a sanitizer report.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  transport::Secured keys;
  // A fixed key makes the same input take the same path on each run.
  keys.open_key.fill(7);
  BytesReader r(data, size);
  for (int i = 0; i < 64; ++i) {
    auto f = transport::read_frame(r);
    if (!f) break;
    if (f->kind == transport::kKindCell) {
      auto text = keys.open(f->seq, transport::frame(3, f->seq, {}), f->payload);
      (void)text;
    }
  }
  (void)transport::check_utf8(core::crypto::ByteView(data, size));
  return 0;
}
