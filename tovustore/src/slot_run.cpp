#include "slot_run.h"

#include <algorithm>
#include <utility>

namespace tovustore::durable {
namespace {

// How many of the `len` (at most kFan) keys at `a` are at or below `key`.
// A full block is counted without a branch per key, which the compiler
// turns into a few vector compares: cheaper than a binary search that
// waits on each step.
std::size_t at_or_below(const std::uint32_t* a, std::size_t len, std::uint32_t key) {
  std::size_t c = 0;
  if (len == SlotRun::kFan) {
    for (std::size_t i = 0; i < SlotRun::kFan; ++i) c += a[i] <= key ? 1 : 0;
    return c;
  }
  for (std::size_t i = 0; i < len; ++i) c += a[i] <= key ? 1 : 0;
  return c;
}

}  // namespace

SlotRun SlotRun::owning(Keys keys, Slots slots) {
  SlotRun r;
  r.own_keys_ = std::move(keys);
  r.own_slots_ = std::move(slots);
  r.keys_ = r.own_keys_.data();
  r.slots_ = r.own_slots_.data();
  r.n_ = r.own_keys_.size();
  r.build_tree();
  return r;
}

SlotRun SlotRun::mapped(fileio::Mapping map, const std::uint32_t* keys, const Slot* slots, std::size_t n,
                        std::vector<std::uint32_t> every_fan) {
  SlotRun r;
  r.map_ = std::move(map);  // the bytes stay where they are
  r.keys_ = keys;
  r.slots_ = slots;
  r.n_ = n;
  if (n > kFan) r.levels_.push_back(std::move(every_fan));
  r.build_tree();
  return r;
}

void SlotRun::build_tree() {
  const std::uint32_t* below = levels_.empty() ? keys_ : levels_.back().data();
  std::size_t size = levels_.empty() ? n_ : levels_.back().size();
  while (size > kFan) {
    std::vector<std::uint32_t> level((size + kFan - 1) / kFan);
    for (std::size_t i = 0; i < level.size(); ++i) level[i] = below[i * kFan];
    levels_.push_back(std::move(level));
    below = levels_.back().data();
    size = levels_.back().size();
  }
}

const Slot* SlotRun::find(std::uint32_t key) const {
  if (n_ == 0 || key < keys_[0]) return nullptr;
  // From the top down, the last entry at or below `key` in the block its
  // parent names; a block's first entry is its parent, so there is one.
  std::size_t p = 0;
  for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
    const std::size_t from = p * kFan;
    p = from + at_or_below(level->data() + from, std::min(kFan, level->size() - from), key) - 1;
  }
  const std::size_t from = p * kFan;
  p = from + at_or_below(keys_ + from, std::min(kFan, n_ - from), key) - 1;
  return keys_[p] == key ? &slots_[p] : nullptr;
}

}  // namespace tovustore::durable
