// The store's files beside one image path P: the image (P), its temporary,
// the write-ahead log, its temporary, the lock file, the clean marker and
// the recovery log; their readers and writers.
//
// Image: "TOVUIMG1", version 2, checkpoint sequence u64, count u64, the
// CRC-32 of those 25 header bytes, entries (key u32, length u32, framed
// record) in ascending key order, CRC-32 of the entry bytes, and nothing
// after it. Version 1 (written by earlier programs, still read) has no
// header checksum: its entries start at byte 25. Log: "TOVUWAL1", version 1, then frames (body length u32,
// CRC-32 of the body, body = op u8, sequence u64, key u32, value length u32,
// value). All numbers little-endian. Readers never size memory from a count
// that the file's length cannot back.
//
// Free functions are stateless; Wal and StoreLock are owned by one store and
// are not shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovucoords/czyx.h"
#include "tovustore/record_codec.h"
#include "tovustore/store_error.h"

namespace tovustore::durable {

inline constexpr char kImageMagic[] = "TOVUIMG1";
inline constexpr char kWalMagic[] = "TOVUWAL1";
inline constexpr std::uint8_t kFormatVersion = 1;  // the log's
// The image this program writes carries a checksum of its header, so that
// a damaged checkpoint sequence or count is refused instead of deciding
// what an open skips. One flipped bit cannot turn 2 into 1.
inline constexpr std::uint8_t kImageVersion = 2;
inline constexpr std::uint8_t kImageVersionV1 = 1;
inline constexpr std::size_t kImageHeaderLen = 29;    // version 2: where entries start
inline constexpr std::size_t kImageHeaderLenV1 = 25;  // version 1
inline constexpr std::size_t kImageMinLen = kImageHeaderLen + 4;
inline constexpr std::size_t kImageMinLenV1 = kImageHeaderLenV1 + 4;  // the shortest image of any version
inline constexpr std::size_t kWalHeaderLen = 9;
inline constexpr std::uint32_t kFrameBodyMin = 17;
inline constexpr std::uint32_t kFrameBodyMax = 67108864;  // 64 MiB

enum class WalOp : std::uint8_t { Put = 1, Delete = 2 };

// P with the extension (the part of the file name after its last ".")
// replaced by `ext`; a name without one gets "." + ext appended.
std::string with_extension(const std::string& path, std::string_view ext);
inline std::string wal_path(const std::string& image) { return with_extension(image, "wal"); }
inline std::string temp_image_path(const std::string& image) { return with_extension(image, "img.tmp"); }
inline std::string temp_wal_path(const std::string& wal) { return with_extension(wal, "wal.tmp"); }
inline std::string lock_path(const std::string& image) { return with_extension(image, "lock"); }
inline std::string clean_marker(const std::string& image) { return with_extension(image, "clean"); }
inline std::string recovery_log_path(const std::string& image) { return with_extension(image, "recovery.log"); }
// Where every record lies, written at a clean close so that the next open
// need not walk the image or scan the log (side_index.h).
inline std::string side_index_path(const std::string& image) { return with_extension(image, "idx"); }
inline std::string temp_side_index_path(const std::string& image) { return with_extension(image, "idx.tmp"); }
// The directory holding `path`, or nothing for a bare file name.
std::optional<std::string> parent_dir(const std::string& path);

// Where a record lies in the image: offset of its first byte, its length,
// and the CRC-32 of its whole entry (8-byte head and record), which lets a
// record be checked on its own when the image as a whole was not.
struct ImageLoc {
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  std::uint32_t crc = 0;
};

// The CRC-32 of one image entry: its head (key, length) and its record.
std::uint32_t entry_crc(std::uint32_t key, ByteView record);

struct ImageIndex {
  std::vector<std::pair<std::uint32_t, ImageLoc>> entries;  // file order
  std::uint64_t checkpoint_seq = 0;
  std::uint64_t entries_end = 0;  // where the stored checksum lies
  std::uint32_t stored_crc = 0;
};

// Nothing when the image does not exist; Corrupt for a damaged image.
StoreResult<std::optional<ImageIndex>> load_image(const std::string& path);

// The engine's reading: the whole image into memory, the checksum checked
// over all entry bytes before any entry is read.
struct WholeImage {
  std::vector<std::pair<std::uint32_t, Bytes>> entries;
  std::uint64_t checkpoint_seq = 0;
};
StoreResult<std::optional<WholeImage>> load_image_whole(const std::string& path);

// Writes a new image to `temp`, syncs it and renames it over `image`
// (then syncs the directory). add() must be called in ascending key order.
class ImageWriter {
 public:
  static StoreResult<ImageWriter> create(const std::string& temp, std::uint64_t checkpoint_seq,
                                         std::uint64_t count);
  ImageWriter(ImageWriter&&) noexcept;
  ImageWriter& operator=(ImageWriter&&) = delete;
  ~ImageWriter();
  // Returns where the record's bytes lie in the new image.
  StoreResult<ImageLoc> add(std::uint32_t key, ByteView record);
  StoreStatus commit(const std::string& image);
  // After commit: where the checksum lies, and its value.
  std::uint64_t entries_end() const { return offset_; }
  std::uint32_t checksum() const { return crc_; }

 private:
  ImageWriter() = default;
  StoreStatus drain();
  std::string temp_;
  int fd_ = -1;
  std::vector<std::uint8_t> buf_;
  std::uint64_t offset_ = 0;
  std::uint32_t crc_ = 0;
};

struct WalFrame {
  std::uint64_t seq = 0;
  tovucoords::Czyx key;
  std::optional<Bytes> value;  // none for a delete
};

struct Replay {
  bool torn = false;
  std::uint64_t end = 0;  // bytes of sound log: the torn frame's start, or the length
  std::vector<WalFrame> frames;
};

// Keeps frames whose sequence number exceeds `checkpoint_seq` but validates
// all of them. A tail of only zero bytes after the last whole frame counts
// as torn (what a file system can leave after losing power).
StoreResult<Replay> scan_log(const std::string& path, std::uint64_t checkpoint_seq);
StoreResult<Replay> scan_log_bytes(ByteView log, std::uint64_t checkpoint_seq);

// A kept frame as a place in the scanned bytes.
struct FrameView {
  std::uint64_t seq = 0;
  WalOp op = WalOp::Put;
  std::uint32_t key = 0;
  std::uint64_t value_offset = 0;  // into the scanned bytes; puts only
  std::uint32_t value_len = 0;
};
struct ReplayView {
  bool torn = false;
  std::uint64_t end = 0;
  std::vector<FrameView> frames;
};
// Where the sound part of a scanned log ends: the torn frame's start, or the
// length.
struct LogEnd {
  bool torn = false;
  std::uint64_t end = 0;
  std::uint64_t last_frame_at = 0;  // the last whole frame's start; 0 for none
  std::uint32_t last_frame_crc = 0;  // and its stored checksum
};
// A log file scanned through one bounded window, each kept frame handed to
// `keep` in order with value_offset = where its value lies in the file.
// Values are not read into memory, so memory follows what `keep` holds,
// never the length of the file (a long zero tail or a sparse file costs
// nothing); a store reads a replayed value from the log when asked for it.
// `path` names the file in errors and to the fault hook. `from`: where a
// frame starts, to scan from there on (the header is checked all the same).
StoreResult<LogEnd> scan_log_fd(int fd, const std::string& path, std::uint64_t checkpoint_seq,
                                const std::function<void(const FrameView&)>& keep,
                                std::uint64_t from = kWalHeaderLen);
// scan_log_bytes without copying values.
StoreResult<ReplayView> scan_log_views(ByteView log, std::uint64_t checkpoint_seq);

// The refusal of a log whose frame at `at` numbers its write `seq`, not
// past the `prev` of the frame before it. Scans refuse such a log.
StoreError log_backwards(std::uint64_t at, std::uint64_t seq, std::uint64_t prev);

// One frame as append writes it (head and body).
Bytes encode_frame(std::uint64_t seq, WalOp op, std::uint32_t key, ByteView value);

class Wal {
 public:
  // Creates the log (header only) when missing or when `sound_len` is 0,
  // cuts it to `sound_len` when longer, then opens it for appending.
  static StoreResult<Wal> open(const std::string& path, std::uint64_t sound_len);
  // A log that is not open (a store vetted before its log is opened):
  // every write and sync fails.
  Wal();
  Wal(Wal&&) noexcept;
  Wal& operator=(Wal&&) noexcept;
  ~Wal();

  // One frame written as one buffer; no sync. A failed write is cut back off
  // the file so later frames never follow a partial one.
  StoreStatus append(std::uint64_t seq, WalOp op, tovucoords::Czyx key, ByteView value);
  // The same frame for the value `lead` followed by `rest`, written from
  // the caller's bytes without joining them first.
  StoreStatus append(std::uint64_t seq, WalOp op, tovucoords::Czyx key, ByteView lead, ByteView rest);
  // Put frames for a run of values (each `lead` then `rest`), numbered from
  // `first_seq` on, written together in one buffer: one write call for the
  // run. All or nothing: a failed write is cut back to where the run began.
  struct RunValue {
    tovucoords::Czyx key;
    ByteView lead;
    ByteView rest;
  };
  StoreStatus append_run(std::uint64_t first_seq, std::span<const RunValue> run);
  // Reads `len` bytes at `offset` of what this log has appended (the file is
  // open for reading too); a range past its end is an error.
  StoreStatus read_at(void* out, std::size_t len, std::uint64_t offset) const;
  // Syncs the file; returns at once when nothing changed it since the
  // last sync that succeeded here. Always a sync of its own: a background
  // sync only leaves it less to write, and one that failed fails the next
  // sync here (which still syncs, and leaves the log unsynced). After any
  // failed sync every later write and sync fails, naming the disk's error,
  // until the log is opened again.
  StoreStatus sync();
  // Whether writes are still taken (no failed sync, no write that could
  // not be cut back); the error says why not.
  StoreStatus usable() const;
  // A sync of the file as it stands that leaves the next sync() to sync
  // again (the side index written while open); a failure counts as sync's.
  StoreStatus sync_in_passing();
  // The file as it stands is known to be on disk (a clean close synced it).
  void known_synced() { dirty_ = false; }
  // Replaces the log with a header-only one (temporary, sync, rename);
  // `before_rename` is handed the synced temporary's path.
  StoreStatus reset(const std::function<StoreStatus(const std::string& temp)>& before_rename = {});
  // The length the file system reports; 0 when it cannot be read.
  std::uint64_t file_len() const;
  const std::string& path() const { return path_; }
  // Where the next frame will start.
  std::uint64_t end() const { return len_; }
  // The last whole frame's start (0 for none) and its stored checksum; open
  // passes what the scan found.
  std::uint64_t last_frame_at() const { return last_frame_at_; }
  std::uint32_t last_frame_crc() const { return last_frame_crc_; }
  void set_last_frame(std::uint64_t at, std::uint32_t crc) {
    last_frame_at_ = at;
    last_frame_crc_ = crc;
  }
  int fd() const { return fd_; }
  // A failed write could not be cut back: the file may end in a partial frame.
  bool broken() const { return broken_; }

 private:
  StoreStatus writable(std::size_t value_len) const;
  // After a sync: a failure stops every later write (its text says so).
  StoreStatus failed_sync(const StoreStatus& st);
  // After `frame_len` bytes were appended: the last frame noted and the
  // appended bytes handed on to the disk.
  void appended(std::uint64_t frame_at, std::uint32_t crc, std::size_t frame_len);
  std::string path_;
  int fd_ = -1;
  std::uint64_t len_ = 0;  // bytes known to be in the file
  std::uint64_t written_back_ = 0;  // bytes whose writeback has been started
  std::uint64_t last_frame_at_ = 0;
  std::uint32_t last_frame_crc_ = 0;
  bool broken_ = false;    // a failed write could not be cut back
  bool dirty_ = true;      // may hold bytes no sync has covered
  std::optional<std::string> sync_failed_;  // the disk's error of a failed sync
  Bytes buf_;
  // The background sync of a long log (its own thread, started when first
  // needed, joined on reset and close), and the length at the last one
  // asked for.
  struct Ahead;
  std::unique_ptr<Ahead> ahead_;
  std::uint64_t ahead_from_ = 0;
};

// Holds the lock file beside the image for the store's lifetime: the owner's
// pid as text plus an advisory flock on the open file. The flock is what
// proves an owner alive, so a lock whose holder died is always taken over,
// even when its pid now belongs to another process (e.g. after a reboot).
// Dropping it deletes the lock file.
class StoreLock {
 public:
  // `refusal` is the kind of the "held by process" error (the engine's form
  // reports it as Denied).
  static StoreResult<StoreLock> acquire(const std::string& image_path,
                                        StoreErrorKind refusal = StoreErrorKind::Io);
  StoreLock(StoreLock&&) noexcept;
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock();
  bool took_over() const { return took_over_; }
  // The lock also holds a flock on the write-ahead log itself, which no
  // one removes without losing the store: a second writer is refused even
  // when the lock file was removed or replaced. A store opened without a
  // log takes it once the open has made one.
  StoreStatus hold_log();
  // A checkpoint's new log, locked before it is renamed into place; the
  // lock moves over to it once it has the log's name (log_replaced), so
  // the name never names an unlocked log.
  StoreStatus follow_log(const std::string& temp);
  void log_replaced();

 private:
  StoreLock() = default;
  std::string path_;
  std::string image_path_;
  int fd_ = -1;
  int log_fd_ = -1;
  int next_log_fd_ = -1;
  StoreErrorKind refusal_ = StoreErrorKind::Io;
  bool took_over_ = false;
};

// One positioned read of exactly `len` bytes; leaves the file position alone.
// `path` is what the fault hook is told.
StoreResult<Bytes> read_at(int fd, std::uint64_t offset, std::uint32_t len, const std::string& path = "");

// Opens the directory read-only and syncs it; ignores every error.
void sync_dir(const std::optional<std::string>& dir);

// Writes the last sequence number to the marker (not synced); errors ignored.
void write_clean_marker(const std::string& image_path, std::uint64_t last_seq);

// "epoch=.. recovered: checkpoint_seq=.. frames_replayed=.. torn_tail_at=None|Some(N) wal_bytes=..\n"
std::string recovery_line(std::uint64_t epoch, std::uint64_t checkpoint_seq,
                          std::uint64_t frames_replayed, std::optional<std::uint64_t> torn_tail_at,
                          std::uint64_t wal_bytes);
// Appends and syncs; every failure is ignored.
void append_recovery_line(const std::string& image_path, const std::string& line);

}  // namespace tovustore::durable
