// Per-token sums of a training run, in a flat open-addressing table: each
// distinct token's bytes are kept once, back to back in one buffer, and a
// token is found by its bytes without a string being made of it. Tokens
// repeat far more than they are new, so a lookup costs one cheap hash and
// mostly one slot. A plain value: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sorvaline::spam {

class TokenSums {
 public:
  struct Sum {
    std::uint64_t spam = 0, good = 0;
  };

  // The sum of `token`, zero when it is new. The reference holds until the
  // next call.
  Sum& operator[](std::string_view token);
  // The number of distinct tokens.
  std::size_t size() const { return used_; }

  // f(token, sum) for every token, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_)
      if (s.hash != 0) f(std::string_view(bytes_.data() + s.at, s.len), s.sum);
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;  // 0: free; a token's hash has its top bit set
    std::size_t at = 0;      // the token's bytes in bytes_
    std::size_t len = 0;
    Sum sum;
  };
  void grow();

  std::vector<Slot> slots_;  // a power of two of them, at most three quarters in use
  std::string bytes_;
  std::size_t used_ = 0;
};

}  // namespace sorvaline::spam
