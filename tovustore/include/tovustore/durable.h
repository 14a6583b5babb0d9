// tovustore::durable::DurableStore: a single-writer, crash-safe map from
// record coordinates to framed records.
//
// Every change goes to the write-ahead log first (no sync: flush,
// delete_durable, delete_batch_durable, checkpoint and close make earlier
// writes durable); a checkpoint folds everything into a new sorted image and
// empties the log. Short records written since this open are held in
// memory; long ones (4 KiB or more) and those an open replayed stay in the
// log, and those of the last checkpoint in the image, each read from its
// file when asked for (a record read back from the log is checked against
// its frame; image records go through a bounded read cache, capacity
// TOVU_HOT_CAP, default 2048). Every record written since the last
// checkpoint counts as "hot", wherever it lies.
//
// A clean close also leaves a side index of where every record lies (P with
// extension "idx", only a cache), so that the next open neither walks the
// image nor scans the log when both are still as that close left them;
// records opened through it are checked one by one as they are read (a
// mismatch is Corrupt, never a wrong value). Any other open reads the files
// in full, as after a crash.
//
// One process at a time holds a store (lock file beside the image, and a
// flock on the log itself, which holds when the lock file is removed or
// replaced). After a failed sync of the log every later write, sync and
// checkpoint fails, naming the disk's error, until the store is reopened.
// Within
// a process: const methods may run in parallel with each other; the
// others need exclusive access (the caller's lock). Movable, not copyable;
// destroying the store closes it (sync, clean marker, lock removed).
//
// The engine program opens the same files in StoreMode::Engine: no read
// cache and the lock refusal is Denied; otherwise it reads, writes and
// checkpoints as the desktop program does (the engine program checkpoints
// only after a sync that left a large log, so that the next open need not
// replay it).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tovucoords/czyx.h"
#include "tovucoords/header.h"
#include "tovustore/record_codec.h"
#include "tovustore/store_error.h"

namespace tovustore::durable {

// The record, byte and cache counts of an open store, in the order the
// statistics line prints them. "hot" = held in memory since the last
// checkpoint; "warm" = image records copied into the read cache.
struct StoreStats {
  std::uint64_t hot_records = 0;
  std::uint64_t disk_records = 0;
  std::uint64_t hot_bytes = 0;
  std::uint64_t disk_bytes = 0;
  std::uint64_t warm_records = 0;
  std::uint64_t warm_bytes = 0;
  std::uint64_t hot_hits = 0;
  std::uint64_t disk_reads = 0;
  std::uint64_t hot_cap = 0;
  std::uint64_t evictions = 0;
  std::uint64_t writes = 0;

  bool operator==(const StoreStats&) const = default;
};

enum class StoreMode { Desktop, Engine };

// The read cache capacity for a TOVU_HOT_CAP value: a decimal of at least 1
// (optional leading "+", digits only), else 2048.
std::uint64_t hot_cap_from(const char* env_value);
inline constexpr std::uint64_t kDefaultHotCap = 2048;

class DurableStore;
// A check an opener makes of the store before anything on disk changes
// (open hands it a store whose reads work and whose writes all fail); its
// error is open's, with every file left as it was.
using OpenVet = std::function<StoreStatus(const DurableStore&)>;

class DurableStore {
 public:
  // Takes the lock, reads the image, replays the log after it, cuts a torn
  // tail and notes an unclean shutdown in the recovery log.
  //
  // Refuses (Corrupt, naming the file and what is missing, nothing
  // changed) a store whose files no longer hold what a clean close left:
  // a log cut short or missing, an image missing while the log or the
  // clean close says records existed. A torn tail after a crash is cut as
  // always. Damage open sees (a damaged log frame, image header or image,
  // bytes after the image's checksum, a log whose write numbers run
  // backwards) refuses it too, and so do files at the store's names that
  // are links, another user's, or writable by others (Io); a record found
  // damaged only when read (after an open through the side index) is
  // Corrupt on every read, never absent.
  static StoreResult<DurableStore> open(const std::string& image_path,
                                        StoreMode mode = StoreMode::Desktop, const OpenVet& vet = {});

  DurableStore(DurableStore&&) noexcept;
  DurableStore& operator=(DurableStore&&) noexcept;
  ~DurableStore();

  // Writes (exclusive). No sync.
  StoreStatus put(tovucoords::Czyx at, ByteView framed);
  // The same, keeping the caller's buffer as a short record's memory form
  // instead of a copy; on a failure the buffer is dropped with the write.
  StoreStatus put(tovucoords::Czyx at, Bytes&& framed);
  // Frames the header, stamped with the next sequence number, with the
  // body. A long record's frame goes to the log in two pieces (its front,
  // then the caller's body), never joined in memory.
  StoreStatus put_record(tovucoords::Czyx at, const tovucoords::TovuHeader& header, ByteView body);
  // The same; a short body is framed in its own buffer (frame_record) and
  // kept: no copy of it when it has kFrameHeadRoom spare capacity.
  StoreStatus put_record(tovucoords::Czyx at, const tovucoords::TovuHeader& header, Bytes&& body);
  // A run of records framed as put_record frames them, in order, with one
  // write to the log for the whole run: all or nothing, a failed write
  // leaves the store as it was. The bodies are the store's to keep.
  struct RecordPut {
    tovucoords::Czyx at;
    tovucoords::TovuHeader header;
    Bytes body;
  };
  StoreStatus put_records(std::span<RecordPut> run);
  // The unsynced delete. Deleting an absent key is no error and still takes
  // a sequence number.
  StoreStatus erase(tovucoords::Czyx at);
  StoreStatus delete_durable(tovucoords::Czyx at);
  // Deletes in order; the first failure returns at once (earlier deletes
  // stay applied, unsynced); otherwise one sync at the end.
  StoreStatus delete_batch_durable(const std::vector<tovucoords::Czyx>& keys);
  // Syncs the log: every earlier write is durable when this returns.
  StoreStatus flush();
  // Writes every record into a new image and empties the log. A failure
  // before the new image is in place leaves the store as it was.
  StoreStatus checkpoint();

  // Reads (shared). A failed read is never "absent": nothing means no such
  // key; an error means the bytes could not be read (Io) or, for
  // read_record, the frame does not decode (Corrupt). Every
  // read-modify-write reads through these and refuses on an error.
  StoreResult<std::optional<Bytes>> read(tovucoords::Czyx at) const;
  StoreResult<std::optional<std::pair<tovucoords::TovuHeader, Bytes>>> read_record(tovucoords::Czyx at) const;
  // Whether a value is stored at `at` (no read, so it cannot fail).
  bool contains(tovucoords::Czyx at) const;
  // For display only: read / read_record with a failed read shown as absent.
  std::optional<Bytes> get(tovucoords::Czyx at) const;
  std::optional<std::pair<tovucoords::TovuHeader, Bytes>> get_record(tovucoords::Czyx at) const;
  std::vector<tovucoords::Czyx> keys() const;  // ascending
  // Every record in ascending key order, handed to `visit` as (key, framed
  // bytes) without a copy or a lock per record; the bytes are valid during
  // the call only and visit must not write to the store. Records in the
  // image or the log bypass the read cache: the image is read in large
  // blocks, what open replayed is seen in place in the log's mapping, and
  // the long records this open wrote are seen in place in a mapping of the
  // log that stays from one scan to the next, each checked against its
  // frame (by a second thread for every other stretch of them, when this
  // open appended 4 MiB or more; read from the log many at a time where no
  // mapping can be made). Stops when visit returns false; a failed read
  // ends it with that error.
  StoreStatus scan(const std::function<bool(tovucoords::Czyx, ByteView)>& visit) const;
  // Coordinates whose header flags share a bit with `mask`, ascending.
  std::vector<tovucoords::Czyx> scan_by_record_flag(std::uint16_t mask) const;
  // The header with stamp = last_seq() + 1, the number the next write takes.
  tovucoords::TovuHeader stamped(const tovucoords::TovuHeader& header) const;
  // The keys put or deleted after the write numbered `since` (a last_seq()
  // value), ascending, each once; nothing when this open's write journal
  // does not reach back that far (an older number than this open began at,
  // more writes since than it keeps, or a number it never gave). A reader
  // that keeps a summary catches up from here instead of reading every
  // record again.
  std::optional<std::vector<tovucoords::Czyx>> changed_since(std::uint64_t since) const;
  std::uint64_t wal_len() const;
  StoreStats stats() const;
  // Appends this open's line to the recovery log (open calls it when needed).
  void note_recovery() const;

  // What open found and where the store stands.
  std::uint64_t last_seq() const;
  // last_seq() as open found it: the write number every summary saved by
  // an earlier open must name to be taken up by this one.
  std::uint64_t open_seq() const;
  std::uint64_t checkpoint_seq() const;
  std::uint64_t frames_replayed() const;
  std::optional<std::uint64_t> torn_tail_at() const;
  bool unclean() const;
  // Whether open took the side index a clean close left (records then
  // checked as they are read) instead of reading the image and the log.
  bool from_side_index() const;
  StoreMode mode() const;
  const std::string& image_path() const;

 private:
  struct Impl;
  explicit DurableStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovustore::durable
