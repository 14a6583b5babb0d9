// The side index (P with extension "idx"): where every record of a store
// lies, written by a clean close so that the next open can skip walking the
// image and scanning the log. It is only a cache: the image and the log are
// the store. Open takes it up only when the clean marker was there and it
// still describes the files as they are; anything else (missing, damaged,
// or naming files that have changed since) means the full open. Open deletes
// it before any write, so it never outlives the files it describes.
//
// Records found through it were not checked at open; the store checks each
// when it reads it (an image record against its own entry checksum, kept
// here; a log record against its frame's checksum).
//
// Layout, numbers little-endian: "TOVUIDX2"; the image's presence (bit 0
// of a u8; bit 1: a prefix index, see SideIndexHead::prefix), three zero
// bytes; the image's stamp, checkpoint sequence, entry count, checksum
// offset and checksum; the log's stamp, last frame's start and checksum;
// last_seq; the number of log frames past the image's sequence; the slot
// count; four zero bytes (128 bytes in all); the slots' keys (u32 each,
// ascending); the slots (four u32 each, the form of slot.h: length, image
// entry checksum or 0, offset low and high with the place in the top two
// bits, 1 = log, 2 = image); the CRC-32 of everything before it. The keys
// and slots are a SlotRun as it lies in memory, so an open maps the file
// and uses them in place. Internal to the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "file_io.h"
#include "slot_run.h"
#include "tovustore/record_codec.h"

namespace tovustore::durable {

// What says that a file is still the one the index was written for.
struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  std::uint64_t mtime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> stamp_of_fd(int fd);
std::optional<FileStamp> stamp_of_path(const std::string& path);

struct SideIndexHead {
  bool has_image = false;
  // Written while the store was open: the log was synced up to log.size
  // and may go on past it (frames an open then replays); only log.inode
  // of the stamp counts. Otherwise the log is exactly as a close left it.
  bool prefix = false;
  FileStamp image;
  std::uint64_t checkpoint_seq = 0;
  std::uint64_t image_count = 0;
  std::uint64_t entries_end = 0;  // where the image's checksum lies
  std::uint32_t image_crc = 0;
  FileStamp log;
  std::uint64_t last_frame_at = 0;  // 0: the log holds no frame
  std::uint32_t last_frame_crc = 0;
  std::uint64_t last_seq = 0;
  std::uint64_t frames_kept = 0;
  std::uint64_t slots = 0;
};

// Bytes per record in the index: its key and its slot.
inline constexpr std::size_t kSideSlotLen = 4 + sizeof(Slot);

// Builds an index in memory: the head, then exactly head.slots slots in
// ascending key order.
class SideIndexWriter {
 public:
  explicit SideIndexWriter(const SideIndexHead& head);
  // A Memory slot is written as the Log slot of its frame.
  void add(std::uint32_t key, const Slot& slot);
  // Through a fresh temporary renamed into place; not synced (a cache whose
  // loss costs one full open). Every failure is ignored.
  void write(const std::string& image_path);

 private:
  Bytes buf_;
  std::uint64_t slots_ = 0;
  std::uint64_t added_ = 0;
};

// A read index whose own checksum matched and whose slots all lie where
// its head says the image and the log end, keys ascending.
struct SideIndexFile {
  SideIndexHead head;
  SlotRun run;  // in the file's mapping
};

// Nothing when there is no index or it is not whole and sound.
std::optional<SideIndexFile> read_side_index(const std::string& image_path);

}  // namespace tovustore::durable
