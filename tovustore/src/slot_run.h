// A run of slots in ascending key order, each key once: the keys in one
// array and their slots beside them in another, found through a small tree
// above the keys (each level every 32nd key of the level below, up to a top
// of at most 32). Nothing is placed at random, so laying one down is one
// pass front to back: the side index holds its run in exactly this form and
// an open uses it where it lies in the mapped file, instead of placing a
// million keys into a table (the reader, which sees every key once, hands
// over the tree's first level, so the open touches none of the mapping); a
// checkpoint or an image lays its run down in key order as it comes. A lookup reads about three small blocks of keys
// and one slot. Immutable once built; safe to read from several threads.
// Internal to the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "file_io.h"
#include "slot.h"
#include "slot_table.h"

namespace tovustore::durable {

class SlotRun {
 public:
  using Keys = std::vector<std::uint32_t, TableAlloc<std::uint32_t>>;
  using Slots = std::vector<Slot, TableAlloc<Slot>>;

  SlotRun() = default;
  SlotRun(SlotRun&&) noexcept = default;
  SlotRun& operator=(SlotRun&&) noexcept = default;
  SlotRun(const SlotRun&) = delete;
  SlotRun& operator=(const SlotRun&) = delete;

  // Keys strictly ascending (the caller has made sure), one slot each.
  static SlotRun owning(Keys keys, Slots slots);
  // `n` keys and slots that lie in `map` (checked by its reader), which
  // the run keeps alive; `every_fan` holds every kFan-th of the keys.
  static SlotRun mapped(fileio::Mapping map, const std::uint32_t* keys, const Slot* slots, std::size_t n,
                        std::vector<std::uint32_t> every_fan);

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::uint32_t key(std::size_t i) const { return keys_[i]; }
  const Slot& slot(std::size_t i) const { return slots_[i]; }
  // The key's slot, or null.
  const Slot* find(std::uint32_t key) const;

  static constexpr std::size_t kFan = 32;

 private:
  // The levels above the first (or all of them, from the keys).
  void build_tree();

  Keys own_keys_;
  Slots own_slots_;
  fileio::Mapping map_;
  const std::uint32_t* keys_ = nullptr;
  const Slot* slots_ = nullptr;
  std::size_t n_ = 0;
  // levels_[0] holds every kFan-th key, levels_[1] every kFan-th of those...
  std::vector<std::vector<std::uint32_t>> levels_;
};

}  // namespace tovustore::durable
