#include "side_index.h"

#include <bit>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/unique_fd.h"
#include "le.h"
#include "tovustore/crc32.h"
#include "tovustore/store_files.h"

namespace tovustore::durable {
namespace {

// The slots are used in place as they lie in the file, whose numbers are
// little-endian.
static_assert(std::endian::native == std::endian::little, "the side index holds slots in their memory form");

constexpr char kSideMagic[] = "TOVUIDX2";
// magic 8, flags 1 + 3, image 24 + 8 + 8 + 8 + 4, log 24 + 8 + 4, last_seq
// 8, frames_kept 8, slots 8, 4 zero: the keys start four-byte aligned.
constexpr std::size_t kHeadLen = 128;
// Keys or slots checksummed at a time, then checked while in the cache.
constexpr std::size_t kBlock = 4096;

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{std::uint64_t(st.st_size), std::uint64_t(st.st_ino),
                   std::uint64_t(st.st_mtim.tv_sec) * 1000000000u + std::uint64_t(st.st_mtim.tv_nsec)};
}

// Writes the numbers of the head in order.
struct Filler {
  std::uint8_t* p;
  void u64(std::uint64_t v) {
    le::store64(p, v);
    p += 8;
  }
  void u32(std::uint32_t v) {
    le::store32(p, v);
    p += 4;
  }
  void stamp(const FileStamp& s) {
    u64(s.size);
    u64(s.inode);
    u64(s.mtime_ns);
  }
};

// Reads the numbers of the head in order.
struct Cursor {
  const std::uint8_t* p;
  std::uint64_t u64() {
    std::uint64_t v = le::get64(p);
    p += 8;
    return v;
  }
  std::uint32_t u32() {
    std::uint32_t v = le::get32(p);
    p += 4;
    return v;
  }
  FileStamp stamp() {
    FileStamp s;
    s.size = u64();
    s.inode = u64();
    s.mtime_ns = u64();
    return s;
  }
};

SideIndexHead parse_head(const std::uint8_t* p) {
  SideIndexHead h;
  h.has_image = (p[8] & 1) != 0;
  h.prefix = (p[8] & 2) != 0;
  Cursor c{p + 12};
  h.image = c.stamp();
  h.checkpoint_seq = c.u64();
  h.image_count = c.u64();
  h.entries_end = c.u64();
  h.image_crc = c.u32();
  h.log = c.stamp();
  h.last_frame_at = c.u64();
  h.last_frame_crc = c.u32();
  h.last_seq = c.u64();
  h.frames_kept = c.u64();
  h.slots = c.u64();
  return h;
}

// Whether a slot names bytes inside the files as the head describes them.
bool slot_fits(const Slot& s, const SideIndexHead& h) {
  const std::uint64_t at = s.offset();
  switch (s.place()) {
    case Place::Image:
      return h.has_image && at >= kImageHeaderLenV1 + 8 && at <= h.entries_end && s.len <= h.entries_end - at;
    case Place::Log:
      return at >= kWalHeaderLen + 8 + kFrameBodyMin && at <= h.log.size && s.len <= h.log.size - at;
    default:
      return false;
  }
}

// Reads the index front to back through one small buffer (its pages are
// touched once, where mapping the whole file would touch a fresh page per
// 4 KiB, dear on a virtual machine), keeping its checksum, and checks each
// block of keys (strictly ascending; every kFan-th kept for the run's
// tree) or slots (inside the files) while it is in the cache. True when
// every check and the checksum hold.
class Checker {
 public:
  Checker(int fd, const std::string& path, const SideIndexHead& h) : fd_(fd), path_(path), h_(h) {}

  bool run(const std::uint8_t* head, std::vector<std::uint32_t>& every_fan) {
    const std::size_t n = std::size_t(h_.slots);
    crc_ = crc32(head, kHeadLen);
    std::uint64_t at = kHeadLen;
    std::int64_t prev = -1;
    if (n > SlotRun::kFan) every_fan.reserve((n + SlotRun::kFan - 1) / SlotRun::kFan);
    for (std::size_t i = 0; i < n; i += kBlock) {
      const std::size_t m = std::min(kBlock, n - i);
      const std::uint8_t* keys = next(at, 4 * m);
      if (!keys) return false;
      for (std::size_t j = 0; j < m; ++j) {
        const std::int64_t k = le::get32(keys + 4 * j);
        if (k <= prev) return false;
        if ((i + j) % SlotRun::kFan == 0 && n > SlotRun::kFan) every_fan.push_back(std::uint32_t(k));
        prev = k;
      }
    }
    for (std::size_t i = 0; i < n; i += kBlock) {
      const std::size_t m = std::min(kBlock, n - i);
      const std::uint8_t* bytes = next(at, sizeof(Slot) * m);
      if (!bytes) return false;
      for (std::size_t j = 0; j < m; ++j) {
        Slot s;
        std::memcpy(&s, bytes + sizeof(Slot) * j, sizeof s);
        if (!slot_fits(s, h_)) return false;
      }
    }
    std::uint8_t stored[4];
    if (!fileio::pread_exact(fd_, path_, stored, 4, at).ok()) return false;
    return crc_ == le::get32(stored);
  }

 private:
  // The next `len` bytes at `at` (advanced), checksummed.
  const std::uint8_t* next(std::uint64_t& at, std::size_t len) {
    if (buf_.size() < len) buf_.resize(len);
    if (!fileio::pread_exact(fd_, path_, buf_.data(), len, at).ok()) return nullptr;
    at += len;
    crc_ = crc32_update(crc_, buf_.data(), len);
    return buf_.data();
  }

  int fd_;
  const std::string& path_;
  const SideIndexHead& h_;
  std::uint32_t crc_ = 0;
  std::vector<std::uint8_t> buf_;
};

}  // namespace

std::optional<FileStamp> stamp_of_fd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return stamp_of(st);
}

std::optional<FileStamp> stamp_of_path(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

SideIndexWriter::SideIndexWriter(const SideIndexHead& h) : slots_(h.slots) {
  buf_.resize(kHeadLen + std::size_t(h.slots) * kSideSlotLen + 4);
  std::memcpy(buf_.data(), kSideMagic, 8);
  buf_[8] = std::uint8_t((h.has_image ? 1 : 0) | (h.prefix ? 2 : 0));
  Filler f{buf_.data() + 12};
  f.stamp(h.image);
  f.u64(h.checkpoint_seq);
  f.u64(h.image_count);
  f.u64(h.entries_end);
  f.u32(h.image_crc);
  f.stamp(h.log);
  f.u64(h.last_frame_at);
  f.u32(h.last_frame_crc);
  f.u64(h.last_seq);
  f.u64(h.frames_kept);
  f.u64(h.slots);
}

void SideIndexWriter::add(std::uint32_t key, const Slot& slot) {
  if (added_ >= slots_) return;
  const std::size_t i = std::size_t(added_++);
  le::store32(buf_.data() + kHeadLen + 4 * i, key);
  const Slot s = slot.place() == Place::Memory ? Slot::at(Place::Log, slot.offset(), slot.len) : slot;
  std::memcpy(buf_.data() + kHeadLen + 4 * std::size_t(slots_) + sizeof(Slot) * i, &s, sizeof s);
}

void SideIndexWriter::write(const std::string& image_path) {
  if (added_ != slots_) return;  // not what the head promises: no index
  const std::size_t body = buf_.size() - 4;
  le::store32(buf_.data() + body, crc32(buf_.data(), body));
  const std::string temp = temp_side_index_path(image_path);
  auto fd = fileio::create_temp(temp);
  if (!fd.ok()) return;
  const bool written = fileio::write_all(*fd, temp, buf_.data(), buf_.size()).ok();
  fileio::close(*fd);
  if (!written || !fileio::rename(temp, side_index_path(image_path)).ok()) (void)fileio::unlink(temp);
}

std::optional<SideIndexFile> read_side_index(const std::string& image_path) {
  const std::string path = side_index_path(image_path);
  auto opened = fileio::open(path, O_RDONLY | O_NOFOLLOW);
  if (!opened.ok()) return std::nullopt;
  const base::UniqueFd fd(*opened);
  auto stamp = stamp_of_fd(fd.get());
  std::uint8_t p[kHeadLen];
  if (!stamp || stamp->size < kHeadLen + 4 || !fileio::pread_exact(fd.get(), path, p, kHeadLen, 0).ok())
    return std::nullopt;
  if (std::memcmp(p, kSideMagic, 8) != 0 || p[8] > 3) return std::nullopt;
  const SideIndexHead h = parse_head(p);
  // The length must be exactly what the slot count says; only then is the
  // whole file checked.
  const std::uint64_t room = (stamp->size - kHeadLen - 4) / kSideSlotLen;
  if (h.slots > room || kHeadLen + h.slots * kSideSlotLen + 4 != stamp->size) return std::nullopt;
  std::vector<std::uint32_t> every_fan;
  if (!Checker(fd.get(), path, h).run(p, every_fan)) return std::nullopt;
  // Mapped, not read in: a lookup touches only the pages it reads. The
  // same descriptor, so the very bytes just checked.
  auto map = fileio::Mapping::map(fd.get(), path, stamp->size);
  if (!map.ok()) return std::nullopt;
  auto all = map->view(std::size_t(stamp->size), 0);
  if (!all.ok()) return std::nullopt;
  const auto* keys = reinterpret_cast<const std::uint32_t*>(all->data() + kHeadLen);
  const auto* slots = reinterpret_cast<const Slot*>(all->data() + kHeadLen + 4 * std::size_t(h.slots));
  return SideIndexFile{h, SlotRun::mapped(std::move(map.value()), keys, slots, std::size_t(h.slots), std::move(every_fan))};
}

}  // namespace tovustore::durable
