// A map from 32-bit keys to values whose entries lie in one array in the
// order they came (an erase moves the last entry into the hole), found
// through an open-addressing table of (key, position) pairs. The store keeps
// one entry per record written or replayed since its slots were laid down
// (slot_index.h): walking it and freeing it touch memory front to back,
// where a node-based map touches the heap at random, several times slower
// for many records. The key kept beside each position lets a probe compare
// without reaching into the entries: placing many keys would otherwise miss
// the cache once per collision. Pointers to values stay valid until a key
// is added or erased. Internal to the store.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace tovustore::durable {

// Memory for the table's two arrays: one of 1 MiB or more is asked for in
// huge pages, so that filling it costs a page fault per 2 MiB instead of
// one per 4 KiB (a store of a million records touches some 36 MiB at open,
// one of 100,000 about 4 MiB, and on a virtual machine each fault is dear).
template <class T>
struct TableAlloc {
  using value_type = T;
  TableAlloc() = default;
  template <class U>
  TableAlloc(const TableAlloc<U>&) {}
  static constexpr std::size_t kHuge = std::size_t(2) << 20;
  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kHuge / 2) return std::allocator<T>().allocate(n);
    void* p = std::aligned_alloc(kHuge, (bytes + kHuge - 1) / kHuge * kHuge);
    if (!p) throw std::bad_alloc();
    ::madvise(p, (bytes + kHuge - 1) / kHuge * kHuge, MADV_HUGEPAGE);  // advice: failure is harmless
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < kHuge / 2) return std::allocator<T>().deallocate(p, n);
    std::free(p);
  }
  template <class U>
  bool operator==(const TableAlloc<U>&) const { return true; }
};

template <class V>
class SlotTable {
 public:
  using Entry = std::pair<std::uint32_t, V>;

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  void reserve(std::size_t n) {
    entries_.reserve(n);
    if (n * 2 > buckets_.size()) rebuild(n);
  }

  V* find(std::uint32_t key) {
    const std::size_t b = locate(key);
    return buckets_.empty() || buckets_[b].at == kEmpty ? nullptr : &entries_[buckets_[b].at].second;
  }
  const V* find(std::uint32_t key) const { return const_cast<SlotTable*>(this)->find(key); }

  // Sets the key's value; true when the key is new.
  bool put(std::uint32_t key, V value) {
    if ((entries_.size() + 1) * 2 > buckets_.size()) rebuild(entries_.size() + 1);
    const std::size_t b = locate(key);
    if (buckets_[b].at != kEmpty) {
      entries_[buckets_[b].at].second = std::move(value);
      return false;
    }
    buckets_[b] = Bucket{key, std::uint32_t(entries_.size())};
    entries_.emplace_back(key, std::move(value));
    return true;
  }

  // True when the key was there.
  bool erase(std::uint32_t key) {
    if (buckets_.empty()) return false;
    std::size_t hole = locate(key);
    if (buckets_[hole].at == kEmpty) return false;
    const std::uint32_t gone = buckets_[hole].at;
    // Close the gap in the probe run (backward shift), so no lookup ever
    // stops early at it.
    const std::size_t mask = buckets_.size() - 1;
    buckets_[hole].at = kEmpty;
    for (std::size_t j = (hole + 1) & mask; buckets_[j].at != kEmpty; j = (j + 1) & mask) {
      const std::size_t home = home_of(buckets_[j].key);
      // Entry j may fill the hole when its home is not in (hole, j].
      if (((j - home) & mask) >= ((j - hole) & mask)) {
        buckets_[hole] = buckets_[j];
        buckets_[j].at = kEmpty;
        hole = j;
      }
    }
    // The last entry moves into the freed place.
    const std::uint32_t last = std::uint32_t(entries_.size() - 1);
    if (gone != last) {
      entries_[gone] = std::move(entries_[last]);
      std::size_t b = home_of(entries_[gone].first);
      while (buckets_[b].at != last) b = (b + 1) & mask;
      buckets_[b].at = gone;
    }
    entries_.pop_back();
    return true;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  static constexpr std::size_t kPlaceAhead = 16;
  // A taken bucket: the key, and where its entry lies (kEmpty: free).
  struct Bucket {
    std::uint32_t key = 0;
    std::uint32_t at = kEmpty;
  };

  std::size_t home_of(std::uint32_t key) const {
    return std::size_t((key * 0x9E3779B1u) >> (32 - shift_)) & (buckets_.size() - 1);
  }
  // The bucket holding `key`, or the empty one where it would go.
  std::size_t locate(std::uint32_t key) const {
    if (buckets_.empty()) return 0;
    const std::size_t mask = buckets_.size() - 1;
    std::size_t b = home_of(key);
    while (buckets_[b].at != kEmpty && buckets_[b].key != key) b = (b + 1) & mask;
    return b;
  }
  // Room for `n` entries at half load at most.
  void rebuild(std::size_t n) {
    unsigned shift = 4;
    while ((std::size_t(1) << shift) < n * 2) ++shift;
    if (shift > 32) shift = 32;
    shift_ = shift;
    buckets_.assign(std::size_t(1) << shift, Bucket{});
    const std::size_t mask = buckets_.size() - 1;
    const std::size_t n_entries = entries_.size();
    for (std::uint32_t i = 0; i < n_entries; ++i) {
      // The buckets are reached at random: asking for one some entries
      // ahead lets the misses overlap instead of waiting for each in turn.
      if (i + kPlaceAhead < n_entries) __builtin_prefetch(&buckets_[home_of(entries_[i + kPlaceAhead].first)], 1);
      const std::uint32_t key = entries_[i].first;
      std::size_t b = home_of(key);
      while (buckets_[b].at != kEmpty) b = (b + 1) & mask;
      buckets_[b] = Bucket{key, i};
    }
  }

  std::vector<Entry, TableAlloc<Entry>> entries_;
  std::vector<Bucket, TableAlloc<Bucket>> buckets_;
  unsigned shift_ = 4;
};

}  // namespace tovustore::durable
