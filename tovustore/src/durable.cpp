#include "tovustore/durable.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unordered_map>
#include <variant>

#include "base/ascii.h"
#include "base/decimal.h"
#include "file_io.h"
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
// A record replayed at open: where its value lies in the log. Like an
// image record it is read from the file when asked for, so an open never
// copies the log's values into memory; it still counts as written since the
// last checkpoint (never cached, a hot hit on every read).
struct LogLoc {
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
};

// Memory form (written since this open), in the log (replayed at open), or
// where the record lies in the image.
using Slot = std::variant<Bytes, LogLoc, ImageLoc>;

// Whether the record was written since the last checkpoint.
bool since_checkpoint(const Slot& slot) { return !std::holds_alternative<ImageLoc>(slot); }

std::uint32_t slot_len(const Slot& slot) {
  if (const Bytes* b = std::get_if<Bytes>(&slot)) return std::uint32_t(b->size());
  if (const LogLoc* l = std::get_if<LogLoc>(&slot)) return l->len;
  return std::get<ImageLoc>(slot).len;
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The most index room an open sets aside for replayed frames before it has
// seen them (a few MB at most, whatever the log's length).
constexpr std::uint64_t kReplayReserve = std::uint64_t(1) << 17;

std::uint64_t now_epoch() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s < 0 ? 0 : std::uint64_t(s);
}
}  // namespace

struct DurableStore::Impl {
  std::string image_path;
  StoreMode mode = StoreMode::Desktop;
  StoreLock lock;
  Wal wal;
  std::unordered_map<std::uint32_t, Slot> slots;
  std::uint64_t last_seq = 0;
  std::uint64_t checkpoint_seq = 0;
  std::uint64_t frames_replayed = 0;
  std::optional<std::uint64_t> torn_tail_at;
  bool unclean = false;
  int image_fd = -1;
  // The image's records, mapped: a read of one is a copy, not a system
  // call (the ordered scan still reads the image in large blocks).
  fileio::Mapping image_map;
  int log_fd = -1;  // read side of the log, while records replayed at open live there
  fileio::Mapping log_map;  // the sound part of the log that open replayed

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
    // Only a synced log earns the clean marker.
    if (wal.sync().ok()) write_clean_marker(image_path, last_seq);
    fileio::close(image_fd);
    fileio::close(log_fd);
    // wal closes, then the lock file goes, as members are destroyed.
  }

  StoreStatus append(std::uint64_t seq, WalOp op, Czyx at, ByteView value) {
    return wal.append(seq, op, at, value);
  }

  void note_write(std::uint64_t seq, std::uint32_t key) {
    if (journal.size() >= 2 * kJournalKeep) {
      journal_base = journal[journal.size() - kJournalKeep - 1].first;
      journal.erase(journal.begin(), journal.end() - static_cast<std::ptrdiff_t>(kJournalKeep));
    }
    journal.emplace_back(seq, key);
  }

  // The bytes of a record that lives in a file (the log or the image).
  StoreResult<Bytes> read_file_slot(const Slot& slot) const {
    auto v = file_slot_view(slot);
    if (!v.ok()) return v.error();
    return Bytes(v->begin(), v->end());
  }
  // The same bytes in place, in the log's or the image's mapping.
  StoreResult<ByteView> file_slot_view(const Slot& slot) const {
    if (const LogLoc* l = std::get_if<LogLoc>(&slot)) return log_map.view(l->len, l->offset);
    const ImageLoc& loc = std::get<ImageLoc>(slot);
    return image_map.view(loc.len, loc.offset);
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

StoreResult<DurableStore> DurableStore::open(const std::string& image_path, StoreMode mode) {
  const std::string log = wal_path(image_path);
  auto lock = StoreLock::acquire(image_path, mode == StoreMode::Engine ? StoreErrorKind::Denied
                                                                      : StoreErrorKind::Io);
  if (!lock.ok()) return lock.error();

  // Files an older version made 0644 become private.
  for (const std::string& p : {image_path, log, recovery_log_path(image_path)}) fileio::make_private(p);

  const std::string marker = clean_marker(image_path);
  const bool had_marker = exists(marker);
  if (had_marker) (void)fileio::unlink(marker);

  std::unordered_map<std::uint32_t, Slot> slots;
  std::uint64_t checkpoint_seq = 0;
  int image_fd = -1;
  fileio::Mapping image_map;
  struct FdGuard {
    int& fd;
    ~FdGuard() { fileio::close(fd); }
  } guard{image_fd};

  // Both kinds read the image the same way: every entry's checksum at open,
  // records through the mapping later. Holding every record in memory
  // instead would cost each open a first touch of as much memory as the
  // image holds.
  auto img = load_image(image_path);
  if (!img.ok()) return img.error();
  if (img->has_value()) {
    checkpoint_seq = (*img)->checkpoint_seq;
    slots.reserve((*img)->entries.size());
    std::uint64_t end = 0;
    for (auto& [key, loc] : (*img)->entries) {
      slots.insert_or_assign(key, Slot(loc));
      end = std::max(end, loc.offset + loc.len);
    }
    auto fd = fileio::open(image_path, O_RDONLY);
    if (!fd.ok()) return fd.error();
    image_fd = *fd;
    auto m = fileio::Mapping::map(image_fd, image_path, end);
    if (!m.ok()) return m.error();
    image_map = std::move(m.value());
  }

  int log_fd = -1;
  FdGuard log_guard{log_fd};
  LogEnd replay;
  std::uint64_t last_seq = checkpoint_seq;
  std::uint64_t replayed = 0;
  if (exists(log)) {
    auto fd = fileio::open(log, O_RDONLY);
    if (!fd.ok()) return fd.error();
    log_fd = *fd;
    // Room for the frames the log can hold, up to a fixed bound, so the
    // index is not rebuilt again and again while they are replayed.
    struct stat st;
    if (::fstat(log_fd, &st) == 0 && st.st_size > 0)
      slots.reserve(slots.size() + std::size_t(std::min<std::uint64_t>(
                                       std::uint64_t(st.st_size) / (8 + kFrameBodyMin), kReplayReserve)));
    auto r = scan_log_fd(log_fd, log, checkpoint_seq, [&](const FrameView& f) {
      if (f.op == WalOp::Put)
        slots.insert_or_assign(f.key, Slot(LogLoc{f.value_offset, f.value_len}));
      else
        slots.erase(f.key);
      last_seq = f.seq;
      ++replayed;
    });
    if (!r.ok()) return r.error();
    replay = *r;
  }

  auto wal = Wal::open(log, replay.end);
  if (!wal.ok()) return wal.error();
  // Mapped only now: the cut of a torn tail above lies past the sound part.
  fileio::Mapping log_map;
  if (log_fd >= 0 && replayed > 0) {
    auto m = fileio::Mapping::map(log_fd, log, replay.end);
    if (!m.ok()) return m.error();
    log_map = std::move(m.value());
  }

  std::uint64_t cap = mode == StoreMode::Engine ? 0 : hot_cap_from(std::getenv("TOVU_HOT_CAP"));
  auto impl = std::make_unique<Impl>(std::move(lock.value()), std::move(wal.value()), cap);
  impl->image_path = image_path;
  impl->mode = mode;
  impl->slots = std::move(slots);
  impl->last_seq = last_seq;
  impl->journal_base = last_seq;
  impl->open_seq = last_seq;
  impl->checkpoint_seq = checkpoint_seq;
  impl->frames_replayed = replayed;
  impl->unclean = replayed > 0 && !had_marker;
  if (replay.torn && replay.end != 0) impl->torn_tail_at = replay.end;
  impl->image_fd = image_fd;
  image_fd = -1;
  impl->image_map = std::move(image_map);
  impl->log_fd = log_fd;
  log_fd = -1;
  impl->log_map = std::move(log_map);

  DurableStore store(std::move(impl));
  if (store.impl_->unclean || store.impl_->torn_tail_at) store.note_recovery();
  return store;
}

// ---- writes ----

StoreStatus DurableStore::put(Czyx at, ByteView framed) {
  Impl& s = *impl_;
  const std::uint64_t seq = s.last_seq + 1;
  STORE_TRY(s.append(seq, WalOp::Put, at, framed));
  s.drop_cached(at.key());
  s.writes.fetch_add(1, std::memory_order_relaxed);
  s.slots.insert_or_assign(at.key(), Slot(Bytes(framed.begin(), framed.end())));
  s.last_seq = seq;
  s.note_write(seq, at.key());
  return {};
}

StoreStatus DurableStore::put_record(Czyx at, const TovuHeader& header, ByteView body) {
  Bytes framed = frame_record(stamped(header), body);
  return put(at, framed);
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
  s.slots.erase(at.key());
  s.drop_cached(at.key());
  s.last_seq = seq;
  s.note_write(seq, at.key());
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
  std::vector<std::uint32_t> keys;
  keys.reserve(s.slots.size());
  for (const auto& kv : s.slots) keys.push_back(kv.first);
  std::sort(keys.begin(), keys.end());

  auto writer = ImageWriter::create(temp_image_path(s.image_path), s.last_seq, keys.size());
  if (!writer.ok()) return writer.error();
  std::vector<ImageLoc> places;
  places.reserve(keys.size());
  for (std::uint32_t key : keys) {
    const Slot& slot = s.slots.at(key);
    StoreResult<ImageLoc> loc = ImageLoc{};
    if (const Bytes* mem = std::get_if<Bytes>(&slot)) {
      loc = writer->add(key, *mem);
    } else {
      auto bytes = s.read_file_slot(slot);
      if (!bytes.ok()) return bytes.error();
      loc = writer->add(key, *bytes);
    }
    if (!loc.ok()) return loc.error();
    places.push_back(*loc);
  }
  STORE_TRY(writer->commit(s.image_path));
  auto fd = fileio::open(s.image_path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  std::uint64_t end = 0;
  for (const ImageLoc& loc : places) end = std::max(end, loc.offset + loc.len);
  auto map = fileio::Mapping::map(*fd, s.image_path, end);
  if (!map.ok()) {
    // The old image's descriptor and mapping still serve the same records.
    fileio::close(*fd);
    return map.error();
  }

  fileio::close(s.image_fd);
  s.image_fd = *fd;
  s.image_map = std::move(map.value());
  // Every record is in the new image now; none lives in the log.
  fileio::close(s.log_fd);
  s.log_fd = -1;
  s.log_map = fileio::Mapping();
  std::unordered_map<std::uint32_t, Slot> fresh;
  fresh.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) fresh.emplace(keys[i], Slot(places[i]));
  s.slots = std::move(fresh);
  return s.wal.reset();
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
  auto it = s.slots.find(key);
  if (it == s.slots.end()) return std::optional<Bytes>();
  if (const Bytes* mem = std::get_if<Bytes>(&it->second)) {
    s.hot_hits.fetch_add(1, std::memory_order_relaxed);
    return std::optional<Bytes>(*mem);
  }
  auto bytes = s.read_file_slot(it->second);
  if (!bytes.ok())
    return StoreError::io("reading " + tovucoords::to_text(at) + " from the " +
                          (std::holds_alternative<LogLoc>(it->second) ? "log" : "image") + ": " +
                          bytes.error().text);
  if (std::holds_alternative<LogLoc>(it->second)) {
    s.hot_hits.fetch_add(1, std::memory_order_relaxed);
    return std::optional<Bytes>(std::move(bytes.value()));
  }
  s.disk_reads.fetch_add(1, std::memory_order_relaxed);
  if (s.cache.offer(key, *bytes)) s.evictions.fetch_add(1, std::memory_order_relaxed);
  return std::optional<Bytes>(std::move(bytes.value()));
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

bool DurableStore::contains(Czyx at) const { return impl_->slots.count(at.key()) != 0; }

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
  std::vector<std::uint32_t> raw;
  raw.reserve(impl_->slots.size());
  for (const auto& kv : impl_->slots) raw.push_back(kv.first);
  std::sort(raw.begin(), raw.end());
  std::vector<Czyx> out;
  out.reserve(raw.size());
  for (auto k : raw) out.push_back(Czyx::from_key(k));
  return out;
}

namespace {
// How much of the image one read of an ordered scan takes.
constexpr std::uint64_t kScanBlock = 1 << 20;
}  // namespace

StoreStatus DurableStore::scan(const std::function<bool(Czyx, ByteView)>& visit) const {
  const Impl& s = *impl_;
  std::vector<std::pair<std::uint32_t, const Slot*>> order;
  order.reserve(s.slots.size());
  for (const auto& kv : s.slots) order.emplace_back(kv.first, &kv.second);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Bytes block;
  std::uint64_t block_at = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& [key, slot] = order[i];
    ByteView value;
    if (const Bytes* mem = std::get_if<Bytes>(slot)) {
      value = *mem;
    } else if (std::holds_alternative<LogLoc>(*slot)) {
      // Replayed records lie in the log in write order, not key order: each
      // is seen in place in the log's mapping.
      auto in_log = s.file_slot_view(*slot);
      if (!in_log.ok())
        return StoreError::io("reading " + tovucoords::to_text(Czyx::from_key(key)) +
                              " from the log: " + in_log.error().text);
      value = *in_log;
    } else {
      const ImageLoc& loc = std::get<ImageLoc>(*slot);
      if (loc.offset < block_at || loc.offset + loc.len > block_at + block.size()) {
        // The block runs over the image records that follow, up to its size.
        std::uint64_t end = loc.offset + loc.len;
        for (std::size_t j = i + 1; j < order.size(); ++j) {
          const ImageLoc* next = std::get_if<ImageLoc>(order[j].second);
          if (!next) continue;
          if (next->offset < loc.offset || next->offset + next->len - loc.offset > kScanBlock) break;
          end = std::max(end, next->offset + next->len);
        }
        block.resize(end - loc.offset);
        auto read = fileio::pread_exact(s.image_fd, s.image_path, block.data(), block.size(), loc.offset);
        if (!read.ok())
          return StoreError::io("reading " + tovucoords::to_text(Czyx::from_key(key)) +
                                " from the image: " + read.error().text);
        block_at = loc.offset;
        s.disk_reads.fetch_add(1, std::memory_order_relaxed);
      }
      value = ByteView(block.data() + (loc.offset - block_at), loc.len);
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
  for (const auto& kv : s.slots) {
    if (since_checkpoint(kv.second)) {
      st.hot_records++;
      st.hot_bytes += slot_len(kv.second);
    } else {
      st.disk_records++;
      st.disk_bytes += slot_len(kv.second);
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
StoreMode DurableStore::mode() const { return impl_->mode; }
const std::string& DurableStore::image_path() const { return impl_->image_path; }

}  // namespace tovustore::durable
