// Where one record lies (internal to the store):
// - Memory: a short record written since this open; its bytes are held in
//   memory (at `aux` among the store's held records), and its value lies
//   in the log at `offset` (what the side index names at close).
// - Log: replayed at open, or a long record written since; its value at
//   `offset` in the log. Like an image record it is read from the file
//   when asked for (through the mapping of what open replayed, else by a
//   positioned read of its frame, checked), so neither an open nor a run
//   of long writes holds the log's values in memory; it still counts as
//   written since the last checkpoint (never cached, a hot hit on every
//   read).
// - Image: its record at `offset` in the image, `aux` the entry's checksum.
// - Gone: erased since the slots were laid down, standing over the slot
//   the key had before (see slot_index.h); never a record.
// Sixteen bytes of four 32-bit numbers: the side index holds its slots in
// exactly this form, so an open uses them where they lie in the mapped file.
#pragma once

#include <cstdint>

#include "tovustore/store_files.h"

namespace tovustore::durable {

enum class Place : std::uint8_t { Memory = 0, Log = 1, Image = 2, Gone = 3 };

struct Slot {
  std::uint32_t len = 0;
  std::uint32_t aux = 0;
  std::uint32_t lo = 0;  // offset, low half
  std::uint32_t hi = 0;  // offset, high 30 bits (62 in all: past any file); the place in the top two

  static Slot at(Place p, std::uint64_t offset, std::uint32_t len, std::uint32_t aux = 0) {
    return Slot{len, aux, std::uint32_t(offset), std::uint32_t(offset >> 32 & 0x3FFFFFFFu) | std::uint32_t(p) << 30};
  }
  static Slot image_at(const ImageLoc& loc) { return at(Place::Image, loc.offset, loc.len, loc.crc); }
  static Slot gone() { return at(Place::Gone, 0, 0); }
  Place place() const { return Place(hi >> 30); }
  std::uint64_t offset() const { return std::uint64_t(lo) | std::uint64_t(hi & 0x3FFFFFFFu) << 32; }
  ImageLoc image() const { return ImageLoc{offset(), len, aux}; }
};
static_assert(sizeof(Slot) == 16 && alignof(Slot) == 4);

// Whether the record was written since the last checkpoint.
inline bool since_checkpoint(const Slot& slot) { return slot.place() != Place::Image; }

}  // namespace tovustore::durable
