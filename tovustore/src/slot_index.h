// Every live record's slot: a run laid down at once (by an open, from the
// side index or the image, or by a checkpoint), and over it the slots of
// the keys written or erased since, in a table (a Gone slot over a key the
// run holds). A lookup asks the table first. An open thus costs no table
// of a million keys, only one of what was replayed; writes cost what they
// touch. Reads may run in parallel; changes need exclusive access.
// Internal to the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "slot.h"
#include "slot_run.h"
#include "slot_table.h"

namespace tovustore::durable {

class SlotIndex {
 public:
  // (key, slot) of every live record, ascending.
  using Ordered = std::vector<std::pair<std::uint32_t, const Slot*>>;

  // The run alone, nothing over it.
  void reset(SlotRun run);
  // Room in the table for `n` more keys.
  void reserve(std::size_t n) { over_.reserve(over_.size() + n); }

  // The key's live slot, or null.
  const Slot* find(std::uint32_t key) const {
    if (!over_.empty())
      if (const Slot* s = over_.find(key)) return s->place() == Place::Gone ? nullptr : s;
    return run_.find(key);
  }
  // Sets the key's slot (not Gone). True when the key's slot moved (the key
  // is new, or its slot was the run's): pointers into an Ordered list no
  // longer all hold.
  bool put(std::uint32_t key, const Slot& slot);
  // True when the key had a live slot (it is gone now).
  bool erase(std::uint32_t key);

  // At least the number of live records (exactly that while nothing has
  // been written since the run was laid down).
  std::size_t size_bound() const { return run_.size() + over_.size(); }
  // Fills `out` with every live record in key order. The pointers hold
  // until a put or erase that returned true.
  void ordered(Ordered& out) const;

 private:
  SlotRun run_;
  SlotTable<Slot> over_;
};

}  // namespace tovustore::durable
