#include "tovustore/durable.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>
#include <sys/stat.h>
#include <utility>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/file_trust.h"
#include "base/unique_fd.h"
#include "batch_read.h"
#include "check_ahead.h"
#include "file_io.h"
#include "image_ahead.h"
#include "le.h"
#include "log_tail.h"
#include "side_index.h"
#include "slot_index.h"
#include "tovustore/crc32.h"
#include "tovustore/fault.h"
#include "tovustore/hot_cache.h"
#include "tovustore/store_files.h"

namespace tovustore::durable {

using tovucoords::Czyx;
using tovucoords::TovuHeader;

std::uint64_t hot_cap_from(const char* v) {
  if (v == nullptr) return kDefaultHotCap;
  const std::uint64_t n = base::parse_decimal<std::uint64_t>(v).value_or(0);
  return n == 0 ? kDefaultHotCap : n;
}

namespace {
using Fd = base::UniqueFd;

// The image a store reads: what the side index must name to be taken up.
struct ImageFacts {
  std::uint64_t seq = 0;
  std::uint64_t count = 0;
  std::uint64_t entries_end = 0;
  std::uint32_t crc = 0;
};

// What an open found, by either road.
struct Opened {
  SlotIndex slots;
  std::uint64_t checkpoint_seq = 0;
  std::uint64_t last_seq = 0;
  std::uint64_t replayed = 0;
  LogEnd log_end;  // the sound length and the last whole frame
  std::optional<std::uint64_t> first_kept;  // the first replayed frame's number
  bool has_image = false;
  bool has_log = false;
  ImageFacts image;
  Fd image_fd;
  fileio::Mapping image_map;
  Fd log_fd;
  fileio::Mapping log_map;
  bool from_index = false;
  bool prefix = false;  // through an index written while open: the log replayed after it
  std::optional<StoreError> failed;  // the replay after a prefix index met damage
};

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// How much the log grows between the side indexes an open store writes, so
// that an open after a crash replays at most about this much of the log
// (and at least twice the index's own size, so that writing indexes costs
// at most half as many bytes as the log they spare a replay of). A replay
// costs about a millisecond per MiB of log here; 16 MiB keeps the open
// after a crash of a store of 100,000 small records (22 MB of log) to a
// third of a full replay, for one more sync of the log per 16 MiB written.
constexpr std::uint64_t kIndexEvery = std::uint64_t(16) << 20;
std::atomic<std::uint64_t> index_every{kIndexEvery};

// A record at least this long (framed) is not held in memory once it is
// in the log: a read takes it from there, checked against its frame, so a
// sync of many large messages holds none of them. Shorter records, many
// and often read (the desktop program's own), stay held.
constexpr std::size_t kHoldBelow = 4096;

// The most index room an open sets aside for replayed frames before it has
// seen them (a few MB at most, whatever the log's length).
constexpr std::uint64_t kReplayReserve = std::uint64_t(1) << 17;

std::uint64_t now_epoch() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : std::uint64_t(s);
}
}  // namespace

namespace {
// Whether a record this open appended, frame and all, lies within the log
// as far as it was written: else the Io error that names the range.
StoreStatus appended_place(const Slot& slot, std::uint64_t log_end) {
  constexpr std::size_t head = 8 + kFrameBodyMin;
  if (slot.offset() >= head + kWalHeaderLen && slot.offset() <= log_end && slot.len <= log_end - slot.offset())
    return {};
  return StoreError::io("reading bytes " + std::to_string(slot.offset() - std::min<std::uint64_t>(slot.offset(), head)) +
                        " to " + std::to_string(slot.offset() + slot.len) + " of a write-ahead log of " +
                        std::to_string(log_end) + " bytes");
}
}  // namespace

void set_index_every(std::uint64_t bytes) { index_every.store(bytes == 0 ? kIndexEvery : bytes); }

struct DurableStore::Impl {
  std::string image_path;
  StoreMode mode = StoreMode::Desktop;
  StoreLock lock;
  Wal wal;
  SlotIndex slots;
  std::uint64_t last_seq = 0;
  std::uint64_t checkpoint_seq = 0;
  std::uint64_t frames_replayed = 0;
  std::optional<std::uint64_t> torn_tail_at;
  bool unclean = false;
  Fd image_fd;
  // The image's records, mapped: a read of one is a copy out of it, a scan
  // sees them in place.
  fileio::Mapping image_map;
  ImageFacts image;  // the image image_fd holds
  Fd log_fd;  // read side of the log, while records replayed at open live there
  fileio::Mapping log_map;  // the sound part of the log that open replayed
  LogTailMap tail_map;  // what scans see of the records this open appended
  // Records an open took from the side index were not checked then: each
  // read checks its own checksum (until a checkpoint rewrites them).
  bool check_image = false;
  bool check_log = false;
  bool from_index = false;
  // Frames in the log past the image's sequence number: the next open's
  // frames_replayed.
  std::uint64_t frames_kept = 0;
  // Open has not committed yet (its vet runs on the store): closing it
  // must leave every file as open found it.
  bool vetting = false;
  // A read found a record that fails its check. The close then leaves no
  // side index, so the next open reads the files, meets the damage itself
  // and refuses, as it does for any damage it reads.
  mutable std::atomic<bool> saw_damage{false};
  // The log length the last side index written while open covers.
  std::uint64_t index_at = 0;
  // The bytes of the Memory slots, at their aux; places freed by an erase
  // are taken again first.
  std::vector<Bytes> held;
  std::vector<std::uint32_t> held_free;

  // The slots in key order, for scans and keys(); rebuilt when a slot
  // moved (a key came or went, or a key of the run was first written
  // since); a rewrite keeps its place.
  mutable std::mutex order_mu;
  mutable std::atomic<bool> order_ok{false};
  mutable SlotIndex::Ordered order;

  // (seq, key) of each write since open, oldest first; journal_base is the
  // last write number it no longer covers. Bounded: past twice
  // kJournalKeep entries the older half goes.
  static constexpr std::size_t kJournalKeep = 1u << 16;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> journal;
  std::uint64_t journal_base = 0;
  std::uint64_t open_seq = 0;

  mutable std::mutex cache_mu;
  mutable HotCache cache;
  mutable std::atomic<std::uint64_t> hot_hits{0}, disk_reads{0}, evictions{0};
  std::atomic<std::uint64_t> writes{0};

  Impl(StoreLock l, Wal w, std::uint64_t cap) : lock(std::move(l)), wal(std::move(w)), cache(cap) {}

  ~Impl() {
    if (vetting) return;
    // Only a synced log earns the clean marker, and the side index with it.
    if (wal.sync().ok()) {
      write_clean_marker(image_path, last_seq);
      if (!wal.broken() && !saw_damage.load()) write_side_index(false);
    }
    // The files close, the log closes, then the lock file goes, as members
    // are destroyed.
  }

  // `prefix`: written while open, the log synced up to its end so far.
  void write_side_index(bool prefix) const {
    SideIndexHead h;
    auto log_stamp = stamp_of_fd(wal.fd());
    if (!log_stamp) return;
    h.log = *log_stamp;
    h.prefix = prefix;
    if (prefix) h.log = FileStamp{wal.end(), log_stamp->inode, 0};
    h.last_frame_at = wal.last_frame_at();
    h.last_frame_crc = wal.last_frame_crc();
    if (image_fd) {
      auto image_stamp = stamp_of_fd(image_fd.get());
      if (!image_stamp) return;
      h.has_image = true;
      h.image = *image_stamp;
      h.checkpoint_seq = image.seq;
      h.image_count = image.count;
      h.entries_end = image.entries_end;
      h.image_crc = image.crc;
    }
    h.last_seq = last_seq;
    h.frames_kept = frames_kept;
    // In key order: the run the next open uses as it lies.
    const auto& all = sorted();
    h.slots = all.size();
    SideIndexWriter w(h);
    for (const auto& [key, slot] : all) w.add(key, *slot);
    w.write(image_path);
  }

  // Keys coming or going invalidate the key order; a rewrite keeps it.
  // The record's bytes are held in memory, in the place its earlier memory
  // form had, if it had one.
  void set_held(std::uint32_t key, std::uint64_t log_at, Bytes&& bytes) {
    const std::uint32_t len = std::uint32_t(bytes.size());
    const Slot* old = slots.find(key);
    std::uint32_t at = 0;
    if (old && old->place() == Place::Memory) {
      at = old->aux;
      held[at] = std::move(bytes);
    } else if (!held_free.empty()) {
      at = held_free.back();
      held_free.pop_back();
      held[at] = std::move(bytes);
    } else {
      at = std::uint32_t(held.size());
      held.push_back(std::move(bytes));
    }
    if (slots.put(key, Slot::at(Place::Memory, log_at, len, at))) order_ok.store(false);
  }
  // The record lies only in the log, at `log_at`; an earlier memory form
  // is let go.
  void set_logged(std::uint32_t key, std::uint64_t log_at, std::uint32_t len) {
    const Slot* old = slots.find(key);
    if (old && old->place() == Place::Memory) {
      held[old->aux] = Bytes();
      held_free.push_back(old->aux);
    }
    if (slots.put(key, Slot::at(Place::Log, log_at, len))) order_ok.store(false);
  }
  void drop_slot(std::uint32_t key) {
    const Slot* old = slots.find(key);
    if (!old) return;
    if (old->place() == Place::Memory) {
      held[old->aux] = Bytes();
      held_free.push_back(old->aux);
    }
    if (slots.erase(key)) order_ok.store(false);
  }
  const Bytes& held_bytes(const Slot& slot) const { return held[slot.aux]; }

  const SlotIndex::Ordered& sorted() const {
    if (!order_ok.load(std::memory_order_acquire)) {
      std::lock_guard<std::mutex> g(order_mu);
      if (!order_ok.load(std::memory_order_relaxed)) {
        slots.ordered(order);
        order_ok.store(true, std::memory_order_release);
      }
    }
    return order;
  }

  StoreStatus append(std::uint64_t seq, WalOp op, Czyx at, ByteView lead, ByteView rest = {}) {
    STORE_TRY(wal.append(seq, op, at, lead, rest));
    ++frames_kept;
    return {};
  }

  // A put of the framed record `lead` then `rest`: the frame appended from
  // them, then a short record held as `keep` gives it (a copy, or the
  // caller's own buffer), a long one left in the log. Nothing is kept when
  // the append fails.
  template <class Keep>
  StoreStatus put_logged(Czyx at, ByteView lead, ByteView rest, Keep&& keep) {
    const std::uint64_t value_at = wal.end() + 8 + kFrameBodyMin;
    STORE_TRY(append(last_seq + 1, WalOp::Put, at, lead, rest));
    logged_put(at.key(), value_at, lead.size() + rest.size(), std::forward<Keep>(keep));
    maybe_save_index();
    return {};
  }

  // What a put appended to the log as the next sequence number, its value
  // of `len` bytes at `value_at`, makes of the store: a short record held
  // as `keep` gives it, a long one left in the log.
  template <class Keep>
  void logged_put(std::uint32_t key, std::uint64_t value_at, std::size_t len, Keep&& keep) {
    drop_cached(key);
    writes.fetch_add(1, std::memory_order_relaxed);
    if (len < kHoldBelow)
      set_held(key, value_at, keep());
    else
      set_logged(key, value_at, std::uint32_t(len));
    last_seq += 1;
    note_write(last_seq, key);
  }

  // Every kIndexEvery bytes of log (or twice the index, if more), the log
  // is synced and the side index written as it stands, so that an open
  // after a crash replays only what came after it.
  void maybe_save_index() {
    const std::uint64_t grown = wal.end() - std::min(index_at, wal.end());
    if (grown < index_every.load(std::memory_order_relaxed) || grown < 2 * kSideSlotLen * std::uint64_t(slots.size_bound()))
      return;
    index_at = wal.end();
    if (wal.broken() || saw_damage.load() || !wal.sync_in_passing().ok()) return;
    write_side_index(true);
  }

  void note_write(std::uint64_t seq, std::uint32_t key) {
    if (journal.size() >= 2 * kJournalKeep) {
      journal_base = journal[journal.size() - kJournalKeep - 1].first;
      journal.erase(journal.begin(), journal.end() - static_cast<std::ptrdiff_t>(kJournalKeep));
    }
    journal.emplace_back(seq, key);
  }

  // The bytes of a record that lives in a file (the log or the image): in
  // place in the file's mapping, or, for one this open appended to the log,
  // read into `scratch`; checked first when open did not check it (one
  // read back from the log is always checked against its frame).
  StoreResult<ByteView> file_slot_view(std::uint32_t key, const Slot& slot, Bytes& scratch) const {
    if (slot.place() == Place::Log) {
      constexpr std::size_t head = 8 + kFrameBodyMin;
      const std::uint64_t offset = slot.offset();
      const bool mapped = offset <= log_map.size() && slot.len <= log_map.size() - offset;
      if (mapped && !check_log) return log_map.view(slot.len, offset);
      ByteView frame;
      if (mapped) {
        auto v = log_map.view(head + slot.len, offset - head);
        if (!v.ok()) return v.failure();
        frame = *v;
      } else {
        if (offset < head) return StoreError::corrupt("a record's place in the write-ahead log is before its frame");
        scratch.resize(head + slot.len);
        STORE_TRY(wal.read_at(scratch.data(), scratch.size(), offset - head));
        frame = scratch;
      }
      return checked_frame(key, slot, frame);
    }
    const ImageLoc loc = slot.image();
    if (!check_image) return image_map.view(loc.len, loc.offset);
    auto entry = image_map.view(8 + std::size_t(loc.len), loc.offset - 8);
    if (!entry.ok()) return entry.failure();
    return checked_entry(key, loc, *entry);
  }

  // Whether a Log slot's record lies beyond what open mapped of the log,
  // so that reading it takes a read of the file.
  bool log_unmapped(const Slot& slot) const {
    return slot.place() == Place::Log &&
           !(slot.offset() <= log_map.size() && slot.len <= log_map.size() - slot.offset());
  }

  // The whole frame of a record this open appended, in place in `tail` (a
  // mapping of the log); its place is checked against the log's end first.
  // `ask`: through the fault hook, as every read of a file is; the scan's
  // second thread does not ask it.
  StoreResult<ByteView> appended_frame(const fileio::Mapping& tail, const Slot& slot, bool ask = true) const {
    constexpr std::size_t head = 8 + kFrameBodyMin;
    STORE_TRY(appended_place(slot, wal.end()));
    const std::uint64_t from = slot.offset() - head;
    const std::size_t len = head + slot.len;
    if (ask) return tail.view(len, from);
    if (from > tail.size() || len > tail.size() - from) return fileio::eof_error();
    return ByteView(tail.data() + from, len);
  }

  // A record read back from the log in its whole frame (head and value
  // given), checked against the frame: the value, or Corrupt.
  StoreResult<ByteView> checked_frame(std::uint32_t key, const Slot& slot, ByteView frame) const {
    constexpr std::size_t head = 8 + kFrameBodyMin;
    const std::uint8_t* f = frame.data();
    const std::uint32_t body = kFrameBodyMin + slot.len;
    if (le::get32(f) != body || f[8] != std::uint8_t(WalOp::Put) || le::get32(f + 8 + 9) != key ||
        le::get32(f + 8 + 13) != slot.len || crc32(f + 8, body) != le::get32(f + 4)) {
      saw_damage.store(true);
      return StoreError::corrupt("the record at " + tovucoords::to_text(Czyx::from_key(key)) +
                                 " is damaged: it does not match its frame at byte " +
                                 std::to_string(slot.offset() - head) + " of the write-ahead log");
    }
    return frame.subspan(head);
  }

  // An image entry's record (the entry's 8-byte head and record given),
  // checked against its own checksum when open did not check the image.
  StoreResult<ByteView> checked_entry(std::uint32_t key, const ImageLoc& loc, ByteView entry) const {
    if (!check_image) return entry.subspan(8);
    const std::uint8_t* e = entry.data();
    if (le::get32(e) != key || le::get32(e + 4) != loc.len || crc32(e, entry.size()) != loc.crc) {
      saw_damage.store(true);
      return StoreError::corrupt("the record at " + tovucoords::to_text(Czyx::from_key(key)) +
                                 " is damaged: it does not match its checksum at byte " +
                                 std::to_string(loc.offset - 8) + " of the image");
    }
    return entry.subspan(8);
  }

  // A failed read as the readers report it: an I/O failure names the
  // record and the file; a checksum mismatch names them already.
  static StoreError located(std::uint32_t key, const Slot& slot, const StoreError& e) {
    if (e.kind != StoreErrorKind::Io) return e;
    return StoreError::io("reading " + tovucoords::to_text(Czyx::from_key(key)) + " from the " +
                          (slot.place() == Place::Log ? "log" : "image") + ": " + e.text);
  }

  void drop_cached(std::uint32_t key) {
    std::lock_guard<std::mutex> g(cache_mu);
    cache.drop(key);
  }
};

DurableStore::DurableStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DurableStore::DurableStore(DurableStore&&) noexcept = default;
DurableStore& DurableStore::operator=(DurableStore&&) noexcept = default;
DurableStore::~DurableStore() = default;

namespace {

// The image's records as a run: in key order as the image holds them. An
// image whose keys do not ascend (none this store writes) is put in order,
// the later of two entries for one key winning as a replay would have it.
SlotRun run_of_image(const ImageIndex& index) {
  const auto& entries = index.entries;
  SlotRun::Keys keys;
  SlotRun::Slots slots;
  keys.reserve(entries.size());
  slots.reserve(entries.size());
  bool ascending = true;
  for (const auto& [key, loc] : entries) {
    if (!keys.empty() && key <= keys.back()) ascending = false;
    keys.push_back(key);
    slots.push_back(Slot::image_at(loc));
  }
  if (!ascending) {
    std::vector<std::size_t> at(entries.size());
    for (std::size_t i = 0; i < at.size(); ++i) at[i] = i;
    std::stable_sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) { return entries[a].first < entries[b].first; });
    keys.clear();
    slots.clear();
    for (std::size_t i : at) {
      if (!keys.empty() && keys.back() == entries[i].first) {
        slots.back() = Slot::image_at(entries[i].second);
        continue;
      }
      keys.push_back(entries[i].first);
      slots.push_back(Slot::image_at(entries[i].second));
    }
  }
  return SlotRun::owning(std::move(keys), std::move(slots));
}

// The full open: the image walked and checked as a whole, the log scanned
// and replayed after it.
StoreStatus open_from_files(const std::string& image_path, const std::string& log, Opened& o) {
  // Both kinds read the image the same way: every entry's checksum at open,
  // records through the mapping later. Holding every record in memory
  // instead would cost each open a first touch of as much memory as the
  // image holds.
  auto img = load_image(image_path);
  if (!img.ok()) return img.error();
  if (img->has_value()) {
    const ImageIndex& index = **img;
    o.checkpoint_seq = index.checkpoint_seq;
    o.has_image = true;
    o.image = ImageFacts{index.checkpoint_seq, index.entries.size(), index.entries_end, index.stored_crc};
    o.slots.reset(run_of_image(index));
    auto fd = fileio::open(image_path, O_RDONLY);
    if (!fd.ok()) return fd.error();
    o.image_fd = Fd(*fd);
    auto m = fileio::Mapping::map(o.image_fd.get(), image_path, index.entries_end + 4);
    if (!m.ok()) return m.error();
    o.image_map = std::move(m.value());
  }

  o.last_seq = o.checkpoint_seq;
  if (!exists(log)) return {};
  o.has_log = true;
  auto fd = fileio::open(log, O_RDONLY);
  if (!fd.ok()) return fd.error();
  o.log_fd = Fd(*fd);
  // Room for the frames the log can hold, up to a fixed bound, so the
  // index is not rebuilt again and again while they are replayed.
  struct stat st;
  if (::fstat(o.log_fd.get(), &st) == 0 && st.st_size > 0)
    o.slots.reserve(std::size_t(std::min<std::uint64_t>(std::uint64_t(st.st_size) / (8 + kFrameBodyMin), kReplayReserve)));
  auto r = scan_log_fd(o.log_fd.get(), log, o.checkpoint_seq, [&](const FrameView& f) {
    if (f.op == WalOp::Put)
      o.slots.put(f.key, Slot::at(Place::Log, f.value_offset, f.value_len));
    else
      o.slots.erase(f.key);
    if (!o.first_kept) o.first_kept = f.seq;
    o.last_seq = f.seq;
    ++o.replayed;
  });
  if (!r.ok()) return r.error();
  o.log_end = *r;
  return {};
}

// The open through the side index a clean close left: nothing when the
// index does not describe the files as they are now (the caller then opens
// from the files).
std::optional<Opened> open_from_side_index(const std::string& image_path, const std::string& log,
                                           SideIndexFile& idx) {
  const SideIndexHead& h = idx.head;
  Opened o;
  o.from_index = true;

  if (h.has_image != exists(image_path)) return std::nullopt;
  if (h.has_image) {
    if (h.entries_end < kImageHeaderLenV1 || h.entries_end > h.image.size - 4 || h.image.size < kImageMinLenV1)
      return std::nullopt;
    auto fd = fileio::open(image_path, O_RDONLY);
    if (!fd.ok()) return std::nullopt;
    o.image_fd = Fd(*fd);
    if (stamp_of_fd(o.image_fd.get()) != h.image) return std::nullopt;
    auto m = fileio::Mapping::map(o.image_fd.get(), image_path, h.entries_end + 4);
    if (!m.ok()) return std::nullopt;
    o.image_map = std::move(m.value());
    auto head = o.image_map.view(kImageHeaderLenV1, 0);
    auto sum = o.image_map.view(4, h.entries_end);
    if (!head.ok() || !sum.ok()) return std::nullopt;
    const std::uint8_t version = (*head)[8];
    if (std::memcmp(head->data(), kImageMagic, 8) != 0 || (version != kImageVersion && version != kImageVersionV1) ||
        le::get64(head->data() + 9) != h.checkpoint_seq || le::get64(head->data() + 17) != h.image_count ||
        le::get32(sum->data()) != h.image_crc)
      return std::nullopt;
    if (version == kImageVersion) {
      // The header's own checksum too: damage there is refused by the
      // open that reads the image, as any damage is.
      auto whole_head = o.image_map.view(kImageHeaderLen, 0);
      if (!whole_head.ok() || crc32(whole_head->data(), kImageHeaderLenV1) != le::get32(whole_head->data() + kImageHeaderLenV1))
        return std::nullopt;
    }
    o.checkpoint_seq = h.checkpoint_seq;
    o.has_image = true;
    o.image = ImageFacts{h.checkpoint_seq, h.image_count, h.entries_end, h.image_crc};
  }
  o.has_log = true;

  auto fd = fileio::open(log, O_RDONLY);
  if (!fd.ok()) return std::nullopt;
  o.log_fd = Fd(*fd);
  const auto now = stamp_of_fd(o.log_fd.get());
  if (!now || h.log.size < kWalHeaderLen) return std::nullopt;
  // A prefix index names the log by its file and the length it had; frames
  // written after it are replayed below.
  if (h.prefix ? (now->inode != h.log.inode || now->size < h.log.size) : *now != h.log) return std::nullopt;
  o.prefix = h.prefix;
  auto m = fileio::Mapping::map(o.log_fd.get(), log, h.log.size);
  if (!m.ok()) return std::nullopt;
  o.log_map = std::move(m.value());
  auto head = o.log_map.view(kWalHeaderLen, 0);
  if (!head.ok() || std::memcmp(head->data(), kWalMagic, 8) != 0 || (*head)[8] != kFormatVersion)
    return std::nullopt;
  if (h.last_frame_at == 0) {
    if (h.log.size != kWalHeaderLen) return std::nullopt;
  } else {
    if (h.last_frame_at < kWalHeaderLen || h.last_frame_at > h.log.size - 8) return std::nullopt;
    auto last = o.log_map.view(8, h.last_frame_at);
    if (!last.ok() || h.last_frame_at + 8 + le::get32(last->data()) != h.log.size ||
        le::get32(last->data() + 4) != h.last_frame_crc)
      return std::nullopt;
  }
  const std::uint64_t frame_room = (h.log.size - kWalHeaderLen) / (8 + kFrameBodyMin);
  if (h.frames_kept > frame_room || h.slots > h.image_count + frame_room) return std::nullopt;
  if (h.last_seq < h.checkpoint_seq || (h.frames_kept == 0 && h.last_seq != h.checkpoint_seq))
    return std::nullopt;

  // The index's run as it lies in the file (its reader checked every slot
  // against the head, which now matches the files); room over it for what
  // a replay after a prefix index may add (a bounded guess).
  o.slots.reset(std::move(idx.run));
  if (h.prefix && now->size > h.log.size)
    o.slots.reserve(std::size_t(std::min<std::uint64_t>((now->size - h.log.size) / (8 + kFrameBodyMin), kReplayReserve)));
  o.last_seq = h.last_seq;
  o.replayed = h.frames_kept;
  o.log_end = LogEnd{false, h.log.size, h.last_frame_at, h.last_frame_crc};
  if (o.prefix && now->size > h.log.size) {
    // The frames after the index, checked and replayed as any open does;
    // damage in them refuses the open as it would there.
    std::uint64_t tail = 0;
    std::optional<std::uint64_t> backwards;  // where the tail's count fell back below the index's
    auto r = scan_log_fd(o.log_fd.get(), log, o.checkpoint_seq, [&](const FrameView& f) {
      if (tail == 0 && f.seq <= o.last_seq && !backwards) backwards = f.seq;
      if (f.op == WalOp::Put)
        o.slots.put(f.key, Slot::at(Place::Log, f.value_offset, f.value_len));
      else
        o.slots.erase(f.key);
      o.last_seq = f.seq;
      ++tail;
    }, h.log.size);
    if (!r.ok()) {
      o.failed = r.error();
      return o;
    }
    if (backwards) {
      o.failed = log_backwards(h.log.size, *backwards, h.last_seq);
      return o;
    }
    o.replayed += tail;
    o.log_end.torn = r->torn;
    o.log_end.end = r->end;
    if (r->last_frame_at != 0) {
      o.log_end.last_frame_at = r->last_frame_at;
      o.log_end.last_frame_crc = r->last_frame_crc;
    }
    auto whole = fileio::Mapping::map(o.log_fd.get(), log, o.log_end.end);
    if (!whole.ok()) return std::nullopt;
    o.log_map = std::move(whole.value());
  }
  // Records may live in the log only when it holds frames.
  if (o.log_end.end <= kWalHeaderLen) {
    o.log_map = fileio::Mapping();
    o.log_fd = Fd();
  }
  return o;
}

}  // namespace

namespace {

// The last write number a clean close wrote into its marker; nothing when
// there is no marker or it holds no number (an older program's).
std::optional<std::uint64_t> clean_close_seq(const std::string& marker) {
  auto fd = fileio::open(marker, O_RDONLY | O_NOFOLLOW);
  if (!fd.ok()) return std::nullopt;
  char buf[32];
  ssize_t n = ::pread(*fd, buf, sizeof buf, 0);
  fileio::close(*fd);
  if (n <= 0 || std::size_t(n) >= sizeof buf) return std::nullopt;
  return base::parse_decimal<std::uint64_t>(std::string_view(buf, std::size_t(n)));
}

std::string file_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the files still hold every write that was made: what a clean
// close recorded, and what the log says came before it. A crash may lose
// unsynced writes (a torn tail, cut as always), a clean close loses none,
// and no write ever happens without its log or with its image gone.
// The marker names more writes than a log holds that is as the close left
// it: the marker is what is wrong, not the log.
StoreError marker_high(const std::string& image_path, const std::string& wal, std::uint64_t last, std::uint64_t want) {
  const std::string marker = file_name(clean_marker(image_path));
  return StoreError::corrupt(marker + " says the last clean close left writes up to " + std::to_string(want) +
                             ", but " + wal + " is as that close left it and holds writes up to " +
                             std::to_string(last) + ": " + marker +
                             " is wrong (it holds only the last write number of a clean close); remove it and "
                             "open the store again; nothing was changed");
}

// Whether the log's inode may have changed after the clean marker was
// written (a cut, a write, a copy): its change time can be set by no one.
// Times of one clock tick tell nothing, and count as changed.
bool log_changed_since_marker(const std::string& log, const std::string& marker) {
  struct stat l, m;
  if (::stat(log.c_str(), &l) != 0 || ::stat(marker.c_str(), &m) != 0) return true;
  if (l.st_ctim.tv_sec != m.st_mtim.tv_sec) return l.st_ctim.tv_sec > m.st_mtim.tv_sec;
  return l.st_ctim.tv_nsec >= m.st_mtim.tv_nsec;
}

// `index_seq`: the last write number in the side index the same close
// wrote (checked by its own checksum), which tells a wrong marker from a
// log cut short for certain; without one, whether the log changed after
// the marker was written tells.
StoreStatus check_whole(const std::string& image_path, const std::string& log, const Opened& o,
                        std::optional<std::uint64_t> closed_at, std::optional<std::uint64_t> index_seq) {
  const std::string img = file_name(image_path), wal = file_name(log);
  // A checkpoint always leaves an image, so a log that starts past write 1
  // without one lost it.
  if (!o.has_image && o.first_kept && *o.first_kept > 1)
    return StoreError::corrupt(img + " is missing: " + wal + " starts at write " + std::to_string(*o.first_kept) +
                               ", so writes 1 to " + std::to_string(*o.first_kept - 1) +
                               " were in an image that is gone; nothing was changed");
  if (!closed_at) return {};
  // What that close left: its side index says so for certain.
  const std::uint64_t want = index_seq.value_or(*closed_at);
  // Without one, a log that did not change after the marker was written
  // is as the close left it, and a marker naming more is what is wrong.
  const bool marker_wrong = !index_seq && !log_changed_since_marker(log, clean_marker(image_path));
  if (o.prefix) {
    // The index vouches for the image and the log up to it; only the tail
    // after it can have been cut.
    if (o.last_seq < want && marker_wrong) return marker_high(image_path, wal, o.last_seq, want);
    if (o.last_seq < want)
      return StoreError::corrupt(wal + " is cut short: it ends at byte " + std::to_string(o.log_end.end) +
                                 " after write " + std::to_string(o.last_seq) +
                                 ", but the last clean close left it whole with writes up to " +
                                 std::to_string(want) + "; nothing was changed");
    return {};
  }
  if (!o.has_image && want > 0 && !o.first_kept)
    return StoreError::corrupt(img + " is missing: the last clean close left " + std::to_string(want) +
                               " writes, and " + (o.has_log ? wal + " holds none of them" : wal + " is missing too") +
                               "; nothing was changed");
  if (!o.has_log && want > o.checkpoint_seq)
    return StoreError::corrupt(wal + " is missing: the last clean close left writes up to " + std::to_string(want) +
                               " and " + img + " holds them up to " + std::to_string(o.checkpoint_seq) +
                               "; nothing was changed");
  // A torn tail alone loses nothing the close knew of (a write that failed
  // and could not be cut back leaves one); fewer writes than it left does.
  if (o.has_log && o.last_seq < want && marker_wrong)
    return marker_high(image_path, wal, o.last_seq, want);
  if (o.has_log && o.last_seq < want)
    return StoreError::corrupt(wal + " is cut short: it ends at byte " + std::to_string(o.log_end.end) +
                               " after write " + std::to_string(o.last_seq) +
                               ", but the last clean close left it whole with writes up to " + std::to_string(want) +
                               "; nothing was changed");
  if (o.has_log && o.last_seq < *closed_at) return marker_high(image_path, wal, o.last_seq, *closed_at);
  return {};
}

}  // namespace

StoreResult<DurableStore> DurableStore::open(const std::string& image_path, StoreMode mode, const OpenVet& vet) {
  const std::string log = wal_path(image_path);
  // Only this user's own files are read at the store's names, and never
  // through a link planted there.
  for (const std::string& p : {image_path, log, lock_path(image_path), clean_marker(image_path),
                               side_index_path(image_path), recovery_log_path(image_path)})
    if (auto why = base::untrusted_file(p, {.secret = false, .follow_link = false})) return StoreError::io(*why);
  auto lock = StoreLock::acquire(image_path, mode == StoreMode::Engine ? StoreErrorKind::Denied
                                                                      : StoreErrorKind::Io);
  if (!lock.ok()) return lock.error();

  // Files an older version made 0644 become private.
  for (const std::string& p : {image_path, log, recovery_log_path(image_path)}) fileio::make_private(p);

  // Everything up to the vet only reads, so a refusal leaves every file as
  // it was; the marker and the side index go just before the log is
  // opened, the first write, so neither outlives the files it describes.
  const std::string marker = clean_marker(image_path);
  const bool had_marker = exists(marker);
  const std::optional<std::uint64_t> closed_at = had_marker ? clean_close_seq(marker) : std::nullopt;
  // An index a close left is taken only with its marker; one written while
  // the store was open also after a crash, the log replayed after it.
  std::optional<SideIndexFile> side = read_side_index(image_path);
  const std::optional<std::uint64_t> index_seq =
      side && !side->head.prefix ? std::optional<std::uint64_t>(side->head.last_seq) : std::nullopt;
  const std::string side_path = side_index_path(image_path);

  std::optional<Opened> found;
  if (side && (had_marker || side->head.prefix)) found = open_from_side_index(image_path, log, *side);
  side.reset();
  if (found && found->failed) return *found->failed;
  if (!found) {
    found.emplace();
    STORE_TRY(open_from_files(image_path, log, *found));
  }
  Opened& o = *found;
  // A close's side index is taken only for files exactly as it left them.
  if (!o.from_index || o.prefix) STORE_TRY(check_whole(image_path, log, o, closed_at, index_seq));
  // Mapped before the cut of a torn tail below, which lies past the sound
  // part mapped here.
  if (!o.from_index && o.log_fd.get() >= 0 && o.replayed > 0) {
    auto m = fileio::Mapping::map(o.log_fd.get(), log, o.log_end.end);
    if (!m.ok()) return m.error();
    o.log_map = std::move(m.value());
  }

  std::uint64_t cap = mode == StoreMode::Engine ? 0 : hot_cap_from(std::getenv("TOVU_HOT_CAP"));
  auto impl = std::make_unique<Impl>(std::move(lock.value()), Wal(), cap);
  impl->image_path = image_path;
  impl->mode = mode;
  impl->slots = std::move(o.slots);
  impl->last_seq = o.last_seq;
  impl->journal_base = o.last_seq;
  impl->open_seq = o.last_seq;
  impl->checkpoint_seq = o.checkpoint_seq;
  impl->frames_replayed = o.replayed;
  impl->frames_kept = o.replayed;
  impl->unclean = o.replayed > 0 && !had_marker;
  if (o.log_end.torn && o.log_end.end != 0) impl->torn_tail_at = o.log_end.end;
  impl->image_fd = std::move(o.image_fd);
  impl->image_map = std::move(o.image_map);
  impl->image = o.image;
  impl->log_fd = std::move(o.log_fd);
  impl->log_map = std::move(o.log_map);
  impl->from_index = o.from_index;
  impl->check_image = o.from_index;
  impl->check_log = o.from_index;
  impl->vetting = true;
  DurableStore store(std::move(impl));
  if (vet) STORE_TRY(vet(store));

  if (had_marker) (void)fileio::unlink(marker);
  if (exists(side_path)) (void)fileio::unlink(side_path);
  auto wal = Wal::open(log, o.log_end.end);
  if (!wal.ok()) return wal.error();
  STORE_TRY(store.impl_->lock.hold_log());
  wal->set_last_frame(o.log_end.last_frame_at, o.log_end.last_frame_crc);
  // The marker is written only after the close's sync succeeded.
  if (had_marker) wal->known_synced();
  store.impl_->wal = std::move(wal.value());
  store.impl_->vetting = false;
  if (store.impl_->unclean || store.impl_->torn_tail_at) store.note_recovery();
  return store;
}

// ---- writes ----

StoreStatus DurableStore::put(Czyx at, ByteView framed) {
  // Appended from the caller's bytes; only the memory form is a copy.
  return impl_->put_logged(at, framed, {}, [&] { return Bytes(framed.begin(), framed.end()); });
}

StoreStatus DurableStore::put(Czyx at, Bytes&& framed) {
  return impl_->put_logged(at, framed, {}, [&] { return std::move(framed); });
}

StoreStatus DurableStore::put_record(Czyx at, const TovuHeader& header, ByteView body) {
  const Bytes front = frame_front(stamped(header));
  if (front.size() + body.size() < kHoldBelow) {
    Bytes framed;
    framed.reserve(front.size() + body.size());
    framed.assign(front.begin(), front.end());
    framed.insert(framed.end(), body.begin(), body.end());
    return put(at, std::move(framed));
  }
  // A long record is never joined: its frame's front and the caller's body
  // go to the log as they are, and the log alone keeps them.
  return impl_->put_logged(at, front, body, [&] {
    Bytes joined(front);
    joined.insert(joined.end(), body.begin(), body.end());
    return joined;
  });
}

StoreStatus DurableStore::put_records(std::span<RecordPut> run) {
  Impl& s = *impl_;
  std::vector<Bytes> fronts;
  std::vector<Wal::RunValue> values;
  fronts.reserve(run.size());
  values.reserve(run.size());
  for (std::size_t i = 0; i < run.size(); ++i) {
    TovuHeader h = run[i].header;
    h.stamp = s.last_seq + 1 + i;
    fronts.push_back(frame_front(h));
    values.push_back(Wal::RunValue{run[i].at, fronts.back(), run[i].body});
  }
  std::uint64_t frame_at = s.wal.end();
  STORE_TRY(s.wal.append_run(s.last_seq + 1, values));
  s.frames_kept += run.size();
  for (std::size_t i = 0; i < run.size(); ++i) {
    const std::size_t len = fronts[i].size() + run[i].body.size();
    const std::uint64_t value_at = frame_at + 8 + kFrameBodyMin;
    frame_at = value_at + len;
    s.logged_put(run[i].at.key(), value_at, len, [&] {
      Bytes joined = std::move(fronts[i]);
      joined.insert(joined.end(), run[i].body.begin(), run[i].body.end());
      return joined;
    });
  }
  s.maybe_save_index();
  return {};
}

StoreStatus DurableStore::put_record(Czyx at, const TovuHeader& header, Bytes&& body) {
  if (body.size() >= kHoldBelow) return put_record(at, header, ByteView(body));
  return put(at, frame_record(stamped(header), std::move(body)));
}

TovuHeader DurableStore::stamped(const TovuHeader& header) const {
  TovuHeader h = header;
  h.stamp = impl_->last_seq + 1;
  return h;
}

StoreStatus DurableStore::erase(Czyx at) {
  Impl& s = *impl_;
  const std::uint64_t seq = s.last_seq + 1;
  STORE_TRY(s.append(seq, WalOp::Delete, at, {}));
  s.drop_slot(at.key());
  s.drop_cached(at.key());
  s.last_seq = seq;
  s.note_write(seq, at.key());
  s.maybe_save_index();
  return {};
}

StoreStatus DurableStore::delete_durable(Czyx at) {
  STORE_TRY(erase(at));
  return impl_->wal.sync();
}

StoreStatus DurableStore::delete_batch_durable(const std::vector<Czyx>& keys) {
  for (Czyx at : keys) STORE_TRY(erase(at));
  return impl_->wal.sync();
}

StoreStatus DurableStore::flush() { return impl_->wal.sync(); }

StoreStatus DurableStore::checkpoint() {
  Impl& s = *impl_;
  // After a failed sync nothing is written, an image included.
  STORE_TRY(s.wal.usable());
  const auto& order = s.sorted();

  auto writer = ImageWriter::create(temp_image_path(s.image_path), s.last_seq, order.size());
  if (!writer.ok()) return writer.error();
  // The new image's places, in key order as they are written: the run that
  // replaces every slot once the image is in place.
  SlotRun::Keys keys;
  SlotRun::Slots places;
  keys.reserve(order.size());
  places.reserve(order.size());
  Bytes scratch;
  for (const auto& [key, slot] : order) {
    StoreResult<ImageLoc> loc = ImageLoc{};
    if (slot->place() == Place::Memory) {
      loc = writer->add(key, s.held_bytes(*slot));
    } else {
      auto bytes = s.file_slot_view(key, *slot, scratch);
      if (!bytes.ok()) return bytes.error();
      loc = writer->add(key, *bytes);
    }
    if (!loc.ok()) return loc.error();
    keys.push_back(key);
    places.push_back(Slot::image_at(*loc));
  }
  STORE_TRY(writer->commit(s.image_path));
  auto fd = fileio::open(s.image_path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  auto map = fileio::Mapping::map(*fd, s.image_path, writer->entries_end() + 4);
  if (!map.ok()) {
    // The old image's descriptor and mapping still serve the same records.
    fileio::close(*fd);
    return map.error();
  }

  s.image_fd = Fd(*fd);
  s.image_map = std::move(map.value());
  s.image = ImageFacts{s.last_seq, order.size(), writer->entries_end(), writer->checksum()};
  s.check_image = false;
  // Every record is in the new image now; none lives in the log, and no
  // frame left in it is past the image's sequence number.
  s.log_fd = Fd();
  s.log_map = fileio::Mapping();
  s.check_log = false;
  s.frames_kept = 0;
  s.index_at = 0;
  s.slots.reset(SlotRun::owning(std::move(keys), std::move(places)));
  s.slots.ordered(s.order);
  s.order_ok.store(true);
  s.held.clear();
  s.held_free.clear();
  s.tail_map.drop();
  auto st = s.wal.reset([&](const std::string& temp) { return s.lock.follow_log(temp); });
  s.lock.log_replaced();
  return st;
}

// ---- reads ----

StoreResult<std::optional<Bytes>> DurableStore::read(Czyx at) const {
  const Impl& s = *impl_;
  const std::uint32_t key = at.key();
  std::lock_guard<std::mutex> g(s.cache_mu);
  if (auto hit = s.cache.hit(key)) {
    s.hot_hits.fetch_add(1, std::memory_order_relaxed);
    return hit;
  }
  const Slot* slot = s.slots.find(key);
  if (!slot) return std::optional<Bytes>();
  if (slot->place() == Place::Memory) {
    s.hot_hits.fetch_add(1, std::memory_order_relaxed);
    return std::optional<Bytes>(s.held_bytes(*slot));
  }
  Bytes scratch;
  auto view = s.file_slot_view(key, *slot, scratch);
  if (!view.ok()) return Impl::located(key, *slot, view.error());
  Bytes bytes(view->begin(), view->end());
  if (slot->place() == Place::Log) {
    s.hot_hits.fetch_add(1, std::memory_order_relaxed);
    return std::optional<Bytes>(std::move(bytes));
  }
  s.disk_reads.fetch_add(1, std::memory_order_relaxed);
  if (s.cache.offer(key, bytes)) s.evictions.fetch_add(1, std::memory_order_relaxed);
  return std::optional<Bytes>(std::move(bytes));
}

StoreResult<std::optional<std::pair<TovuHeader, Bytes>>> DurableStore::read_record(Czyx at) const {
  using Found = std::optional<std::pair<TovuHeader, Bytes>>;
  auto bytes = read(at);
  if (!bytes.ok()) return bytes.failure();
  if (!bytes->has_value()) return Found();
  auto rec = unframe_record(**bytes);
  if (!rec) return StoreError::corrupt("the record at " + tovucoords::to_text(at) + " does not decode");
  return Found(std::move(*rec));
}

bool DurableStore::contains(Czyx at) const { return impl_->slots.find(at.key()) != nullptr; }

std::optional<Bytes> DurableStore::get(Czyx at) const {
  auto got = read(at);
  if (!got.ok()) return std::nullopt;
  return std::move(got.value());
}

std::optional<std::pair<TovuHeader, Bytes>> DurableStore::get_record(Czyx at) const {
  auto got = read_record(at);
  if (!got.ok()) return std::nullopt;
  return std::move(got.value());
}

std::vector<Czyx> DurableStore::keys() const {
  const auto& order = impl_->sorted();
  std::vector<Czyx> out;
  out.reserve(order.size());
  for (const auto& kv : order) out.push_back(Czyx::from_key(kv.first));
  return out;
}

namespace {
// How far ahead an ordered scan asks for the slots and the bytes it will
// visit: the records lie where they were allocated, not in key order, so
// each is a cache miss unless asked for early.
constexpr std::size_t kPrefetchAhead = 8;
// How much of the image one read of an ordered scan takes. The image is
// read, not seen in its mapping: a first touch of each mapped page costs
// several times what copying it does.
constexpr std::uint64_t kScanBlock = 1 << 20;
// How many bytes of image, or of log this open appended, a scan must meet
// before it takes a second thread to read or check them: below it,
// starting one costs more than it saves.
constexpr std::uint64_t kTwoThreadsFrom = 4 << 20;

// Asks for the first bytes of a log record's frame in `tail` ahead of its
// check; past that the processor's own prefetch follows the frame.
void prefetch_frame(const fileio::Mapping& tail, const Slot& slot, std::size_t most = 16 << 10) {
  constexpr std::size_t head = 8 + kFrameBodyMin;
  if (slot.place() != Place::Log || slot.offset() < head) return;
  const std::size_t len = std::min<std::size_t>(head + slot.len, most);
  const std::uint64_t from = slot.offset() - head;
  if (from > tail.size() || len > tail.size() - from) return;
  const std::uint8_t* first = tail.data() + from;
  const std::size_t lines = (std::size_t(reinterpret_cast<std::uintptr_t>(first) & 63) + len + 63) / 64;
  const std::uint8_t* line = first - (reinterpret_cast<std::uintptr_t>(first) & 63);
  for (std::size_t k = 0; k < lines; ++k) {
    const void* at = line + 64 * k;
    __builtin_prefetch(at);
    // GCC 12 deletes a loop of nothing but prefetches once it is inlined;
    // this empty statement, which it may not remove, keeps it.
    asm volatile("" : : "r"(at));
  }
}

// The block of image entries that starts at the first image record at or
// after order index i: entries front to back up to about kScanBlock bytes
// (a longer entry gets a block of its own).
std::optional<ImageBlock> image_block(const SlotIndex::Ordered& order, std::size_t i) {
  while (i < order.size() && order[i].second->place() != Place::Image) ++i;
  if (i == order.size()) return std::nullopt;
  const ImageLoc loc = order[i].second->image();
  ImageBlock b{loc.offset - 8, loc.offset + loc.len, order.size()};
  for (std::size_t j = i + 1; j < order.size(); ++j) {
    const Slot& next = *order[j].second;
    if (next.place() != Place::Image) continue;
    const std::uint64_t next_at = next.offset();
    if (next_at < loc.offset || next_at + next.len - b.from > kScanBlock) {
      b.next = j;
      break;
    }
    b.to = std::max(b.to, next_at + next.len);
  }
  return b;
}

// The image entries of a scan, read front to back in blocks through one
// buffer, every other block by a second thread when the image is large.
class ImageBlocks {
 public:
  ImageBlocks(int fd, const std::string& path, const SlotIndex::Ordered& order, bool two_threads)
      : fd_(fd), path_(path), order_(order) {
    if (two_threads) ahead_ = ImageAhead::start(fd, [o = &order](std::size_t i) { return image_block(*o, i); });
  }
  // The entry (head and record) of order[i], an image record; takes the
  // next block when i is past the current one (`read` then says so).
  StoreResult<ByteView> entry(std::size_t i, bool& read) {
    read = false;
    if (!started_ || i >= block_.next) {
      STORE_TRY(next_block());
      read = true;
    }
    const ImageLoc loc = order_[i].second->image();
    const std::uint64_t from = loc.offset - 8, to = loc.offset + loc.len;
    if (from < block_.from || to > block_.to) return StoreError::io("a scan lost its place in the image");
    return bytes_.subspan(std::size_t(from - block_.from), std::size_t(to - from));
  }

 private:
  StoreStatus next_block() {
    if (started_ && ahead_) ahead_->release(j_);
    auto next = image_block(order_, started_ ? block_.next : 0);
    if (!next) return StoreError::io("a scan lost its place in the image");
    j_ = started_ ? j_ + 1 : 0;
    block_ = *next;
    started_ = true;
    const std::size_t need = std::size_t(block_.to - block_.from);
    if (ahead_ && ImageAhead::helpers(j_)) {
      STORE_TRY(fileio::ask_read(path_, need));
      auto v = ahead_->wait(j_);
      if (!v.ok()) return v.failure();
      bytes_ = *v;
      return {};
    }
    if (need > cap_) {
      buf_.reset(new std::uint8_t[need]);  // not zeroed: every byte is read into
      cap_ = need;
    }
    STORE_TRY(fileio::pread_exact(fd_, path_, buf_.get(), need, block_.from));
    bytes_ = ByteView(buf_.get(), need);
    return {};
  }

  int fd_;
  const std::string& path_;
  const SlotIndex::Ordered& order_;
  std::unique_ptr<ImageAhead> ahead_;
  ImageBlock block_;  // the current block, once started_
  bool started_ = false;
  std::size_t j_ = 0;  // block_'s place among the scan's blocks
  ByteView bytes_;
  std::unique_ptr<std::uint8_t[]> buf_;
  std::size_t cap_ = 0;
};
}  // namespace

// Where the log cannot be mapped again for a scan: the frames of the log
// records that a stretch of it will visit and that open did not map (those
// this open appended), read together in one batch ahead of the visits:
// they lie in the log in write order, not key order, and one read call per
// record cost most of such a scan.
class LogBatch {
 public:
  LogBatch(const Wal& wal) : wal_(wal) {}
  // The frame of order[i], reading the batch that starts there when i is
  // past the current one.
  template <class Unmapped>
  StoreResult<ByteView> frame(const SlotIndex::Ordered& order, std::size_t i, const Unmapped& unmapped) {
    if (i >= end_) STORE_TRY(fill(order, i, unmapped));
    const Slot& slot = *order[i].second;
    for (; next_ < reqs_.size(); ++next_)
      if (at_[next_] == i) return ByteView(static_cast<const std::uint8_t*>(reqs_[next_].out), kHead + slot.len);
    return StoreError::io("a scan lost its place in the write-ahead log");
  }

 private:
  static constexpr std::size_t kHead = 8 + kFrameBodyMin;
  static constexpr std::size_t kBatchBytes = 1 << 20;

  template <class Unmapped>
  StoreStatus fill(const SlotIndex::Ordered& order, std::size_t i, const Unmapped& unmapped) {
    reqs_.clear();
    at_.clear();
    next_ = 0;
    std::size_t bytes = 0, j = i;
    for (; j < order.size() && reqs_.size() < fileio::BatchReader::kDepth; ++j) {
      const Slot& slot = *order[j].second;
      if (!unmapped(slot)) continue;
      const std::size_t need = kHead + slot.len;
      if (!reqs_.empty() && bytes + need > kBatchBytes) break;
      STORE_TRY(appended_place(slot, wal_.end()));
      reqs_.push_back(fileio::ReadAt{nullptr, need, slot.offset() - kHead});
      at_.push_back(j);
      bytes += need;
    }
    end_ = j;
    if (bytes > buf_.size()) buf_.resize(bytes);
    std::size_t at = 0;
    for (auto& r : reqs_) {
      r.out = buf_.data() + at;
      at += r.len;
    }
    return reader_.read(wal_.fd(), wal_.path(), reqs_);
  }

  const Wal& wal_;
  fileio::BatchReader reader_;
  Bytes buf_;
  std::vector<fileio::ReadAt> reqs_;
  std::vector<std::size_t> at_;  // the order index of each read
  std::size_t next_ = 0, end_ = 0;
};

StoreStatus DurableStore::scan(const std::function<bool(Czyx, ByteView)>& visit) const {
  const Impl& s = *impl_;
  const auto& order = s.sorted();
  const std::size_t n = order.size();
  ImageBlocks blocks(s.image_fd.get(), s.image_path, order, s.image.entries_end >= kTwoThreadsFrom);
  std::optional<LogBatch> batch;  // made at the first record it is needed for
  // Long records this open appended are seen in place in a mapping of the
  // log, when one can be made; where many are, a second thread checks
  // every other stretch of them.
  std::shared_ptr<const fileio::Mapping> tail;
  if (s.wal.end() > s.log_map.size()) tail = s.tail_map.covering(s.wal.fd(), s.wal.path(), s.wal.end());
  std::unique_ptr<CheckAhead> checker;
  if (tail && s.wal.end() - s.log_map.size() >= kTwoThreadsFrom)
    checker = CheckAhead::start(n, [&](std::size_t i) -> StoreStatus {
      const auto& [key, slot] = order[i];
      if (!s.log_unmapped(*slot)) return {};
      if (i + 1 < n && CheckAhead::helpers(i + 1)) prefetch_frame(*tail, *order[i + 1].second);
      // Not through the fault hook: tests' hooks count calls on one thread.
      auto frame = s.appended_frame(*tail, *slot, false);
      if (!frame.ok()) return frame.failure();
      auto checked = s.checked_frame(key, *slot, *frame);
      if (!checked.ok()) return checked.failure();
      return {};
    });
  const auto unmapped = [&](const Slot& slot) { return s.log_unmapped(slot); };
  Bytes scratch;
  for (std::size_t i = 0; i < n; ++i) {
    // A held record is three steps away (its slot, its Bytes, its bytes):
    // each is asked for a little before the step that needs it.
    if (i + kPrefetchAhead < n) __builtin_prefetch(order[i + kPrefetchAhead].second);
    if (i + kPrefetchAhead / 2 < n) {
      const Slot& ahead = *order[i + kPrefetchAhead / 2].second;
      if (ahead.place() == Place::Memory) __builtin_prefetch(&s.held[ahead.aux]);
    }
    if (i + kPrefetchAhead / 4 < n) {
      const Slot& ahead = *order[i + kPrefetchAhead / 4].second;
      if (ahead.place() == Place::Memory) __builtin_prefetch(s.held[ahead.aux].data());
      // A frame the other thread checks is still read here, at its head.
      else if (checker && CheckAhead::helpers(i + kPrefetchAhead / 4)) prefetch_frame(*tail, ahead, 64);
    }
    const auto& [key, slot] = order[i];
    ByteView value;
    if (slot->place() == Place::Memory) {
      value = s.held_bytes(*slot);
    } else if (slot->place() == Place::Image) {
      bool read = false;
      auto entry = blocks.entry(i, read);
      if (read) s.disk_reads.fetch_add(1, std::memory_order_relaxed);
      auto checked = entry.ok() ? s.checked_entry(key, slot->image(), *entry) : StoreResult<ByteView>(entry.error());
      if (!checked.ok()) return Impl::located(key, *slot, checked.error());
      value = *checked;
    } else if (s.log_unmapped(*slot)) {
      StoreResult<ByteView> checked = ByteView();
      if (checker && CheckAhead::helpers(i)) {
        auto frame = s.appended_frame(*tail, *slot);
        StoreStatus helper = frame.ok() ? checker->wait(i) : StoreStatus(frame.failure());
        checked = helper.ok() ? frame->subspan(8 + kFrameBodyMin) : StoreResult<ByteView>(helper.failure());
      } else if (tail) {
        // The next record's bytes are asked for while this one is checked:
        // they lie elsewhere in the log, out of the processor's own reach.
        if (i + 1 < n && !(checker && CheckAhead::helpers(i + 1))) prefetch_frame(*tail, *order[i + 1].second);
        auto frame = s.appended_frame(*tail, *slot);
        checked = frame.ok() ? s.checked_frame(key, *slot, *frame) : StoreResult<ByteView>(frame.error());
      } else {
        if (!batch) batch.emplace(s.wal);
        auto frame = batch->frame(order, i, unmapped);
        checked = frame.ok() ? s.checked_frame(key, *slot, *frame) : StoreResult<ByteView>(frame.error());
      }
      if (!checked.ok()) return Impl::located(key, *slot, checked.error());
      value = *checked;
    } else {
      // Replayed records lie in the log in write order, not key order: each
      // is seen in place in the log's mapping.
      auto in_log = s.file_slot_view(key, *slot, scratch);
      if (!in_log.ok()) return Impl::located(key, *slot, in_log.error());
      value = *in_log;
    }
    if (!visit(Czyx::from_key(key), value)) break;
  }
  return {};
}

std::vector<Czyx> DurableStore::scan_by_record_flag(std::uint16_t mask) const {
  std::vector<Czyx> out;
  if (mask == 0) return out;
  for (Czyx at : keys()) {
    auto bytes = get(at);
    if (!bytes) continue;
    auto header = frame_header(*bytes);
    if (header && (header->flags & mask) != 0) out.push_back(at);
  }
  return out;
}

std::optional<std::vector<Czyx>> DurableStore::changed_since(std::uint64_t since) const {
  const Impl& s = *impl_;
  if (since < s.journal_base || since > s.last_seq) return std::nullopt;
  auto first = std::upper_bound(s.journal.begin(), s.journal.end(), since,
                                [](std::uint64_t v, const auto& e) { return v < e.first; });
  std::vector<std::uint32_t> raw;
  raw.reserve(static_cast<std::size_t>(s.journal.end() - first));
  for (auto it = first; it != s.journal.end(); ++it) raw.push_back(it->second);
  std::sort(raw.begin(), raw.end());
  raw.erase(std::unique(raw.begin(), raw.end()), raw.end());
  std::vector<Czyx> out;
  out.reserve(raw.size());
  for (auto k : raw) out.push_back(Czyx::from_key(k));
  return out;
}

std::uint64_t DurableStore::wal_len() const { return impl_->wal.file_len(); }

StoreStats DurableStore::stats() const {
  const Impl& s = *impl_;
  StoreStats st;
  for (const auto& [key, slot] : s.sorted()) {
    if (since_checkpoint(*slot)) {
      st.hot_records++;
      st.hot_bytes += slot->len;
    } else {
      st.disk_records++;
      st.disk_bytes += slot->len;
    }
  }
  {
    std::lock_guard<std::mutex> g(s.cache_mu);
    st.warm_records = s.cache.size();
    st.warm_bytes = s.cache.bytes();
    st.hot_cap = s.cache.cap();
  }
  st.hot_hits = s.hot_hits.load();
  st.disk_reads = s.disk_reads.load();
  st.evictions = s.evictions.load();
  st.writes = s.writes.load();
  return st;
}

void DurableStore::note_recovery() const {
  const Impl& s = *impl_;
  append_recovery_line(s.image_path, recovery_line(now_epoch(), s.checkpoint_seq, s.frames_replayed,
                                                   s.torn_tail_at, s.wal.file_len()));
}

std::uint64_t DurableStore::last_seq() const { return impl_->last_seq; }
std::uint64_t DurableStore::open_seq() const { return impl_->open_seq; }
std::uint64_t DurableStore::checkpoint_seq() const { return impl_->checkpoint_seq; }
std::uint64_t DurableStore::frames_replayed() const { return impl_->frames_replayed; }
std::optional<std::uint64_t> DurableStore::torn_tail_at() const { return impl_->torn_tail_at; }
bool DurableStore::unclean() const { return impl_->unclean; }
bool DurableStore::from_side_index() const { return impl_->from_index; }
StoreMode DurableStore::mode() const { return impl_->mode; }
const std::string& DurableStore::image_path() const { return impl_->image_path; }

}  // namespace tovustore::durable
