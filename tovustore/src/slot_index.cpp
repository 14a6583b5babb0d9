#include "slot_index.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tovustore::durable {
namespace {

// In key order (the keys are distinct). A close sorts everything written
// since the open, a million keys for a large fresh store: three passes of
// a radix sort, each front to back, cost a small part of a comparison sort.
void sort_by_key(SlotIndex::Ordered& v) {
  constexpr std::size_t kBits = 11, kBuckets = std::size_t(1) << kBits;
  if (v.size() < 4096) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return;
  }
  SlotIndex::Ordered tmp(v.size());
  for (unsigned shift = 0; shift < 32; shift += kBits) {
    std::array<std::size_t, kBuckets> at{};
    for (const auto& e : v) ++at[(e.first >> shift) & (kBuckets - 1)];
    std::size_t sum = 0;
    for (auto& c : at) sum += std::exchange(c, sum);
    for (const auto& e : v) tmp[at[(e.first >> shift) & (kBuckets - 1)]++] = e;
    v.swap(tmp);
  }
}

}  // namespace

void SlotIndex::reset(SlotRun run) {
  run_ = std::move(run);
  over_ = SlotTable<Slot>();
}

bool SlotIndex::put(std::uint32_t key, const Slot& slot) {
  if (Slot* s = over_.find(key)) {
    const bool was_gone = s->place() == Place::Gone;
    *s = slot;
    return was_gone;
  }
  over_.put(key, slot);
  return true;
}

bool SlotIndex::erase(std::uint32_t key) {
  Slot* s = over_.find(key);
  if (s && s->place() == Place::Gone) return false;
  // Over a key of the run, a Gone slot; otherwise the key simply goes.
  if (run_.find(key)) {
    if (s)
      *s = Slot::gone();
    else
      over_.put(key, Slot::gone());
    return true;
  }
  return s ? over_.erase(key) : false;
}

void SlotIndex::ordered(Ordered& out) const {
  out.clear();
  out.reserve(size_bound());
  const std::size_t n = run_.size();
  if (over_.empty()) {
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(run_.key(i), &run_.slot(i));
    return;
  }
  Ordered over;
  over.reserve(over_.size());
  for (const auto& [key, slot] : over_) over.emplace_back(key, &slot);
  sort_by_key(over);
  // Both in key order: merged, the table's slot winning over the run's.
  std::size_t i = 0;
  for (const auto& [key, slot] : over) {
    for (; i < n && run_.key(i) < key; ++i) out.emplace_back(run_.key(i), &run_.slot(i));
    if (i < n && run_.key(i) == key) ++i;
    if (slot->place() != Place::Gone) out.emplace_back(key, slot);
  }
  for (; i < n; ++i) out.emplace_back(run_.key(i), &run_.slot(i));
}

}  // namespace tovustore::durable
