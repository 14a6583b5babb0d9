#include "side_index.h"

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include "le.h"
#include "tovustore/crc32.h"
#include "tovustore/store_files.h"

namespace tovustore::durable {
namespace {

constexpr char kSideMagic[] = "TOVUIDX1";
// magic 8, image 1 + 24 + 8 + 8 + 8 + 4, log 24 + 8 + 4, last_seq 8,
// frames_kept 8, slots 8.
constexpr std::size_t kHeadLen = 8 + 53 + 36 + 24;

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

SideIndexWriter::SideIndexWriter(const SideIndexHead& h) {
  buf_.reserve(kHeadLen + std::size_t(h.slots) * kSideSlotLen + 4);
  buf_.resize(kHeadLen);
  std::memcpy(buf_.data(), kSideMagic, 8);
  buf_[8] = std::uint8_t((h.has_image ? 1 : 0) | (h.prefix ? 2 : 0));
  Filler f{buf_.data() + 9};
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

void SideIndexWriter::add(const SideSlot& s) {
  const std::size_t at = buf_.size();
  buf_.resize(at + kSideSlotLen);
  std::uint8_t* p = buf_.data() + at;
  le::store32(p, s.key);
  p[4] = std::uint8_t(s.place);
  le::store64(p + 5, s.offset);
  le::store32(p + 13, s.len);
  le::store32(p + 17, s.crc);
}

void SideIndexWriter::write(const std::string& image_path) {
  le::put32(buf_, crc32(buf_.data(), buf_.size()));
  const std::string temp = temp_side_index_path(image_path);
  auto fd = fileio::create_temp(temp);
  if (!fd.ok()) return;
  const bool written = fileio::write_all(*fd, temp, buf_.data(), buf_.size()).ok();
  fileio::close(*fd);
  if (!written || !fileio::rename(temp, side_index_path(image_path)).ok()) (void)fileio::unlink(temp);
}

SideSlot SideIndexFile::slot(std::uint64_t i) const {
  const std::uint8_t* p = slot_bytes.data() + i * kSideSlotLen;
  SideSlot s;
  s.key = le::get32(p);
  s.place = SlotPlace(p[4]);
  s.offset = le::get64(p + 5);
  s.len = le::get32(p + 13);
  s.crc = le::get32(p + 17);
  return s;
}

std::optional<SideIndexFile> read_side_index(const std::string& image_path) {
  const std::string path = side_index_path(image_path);
  auto fd = fileio::open(path, O_RDONLY | O_NOFOLLOW);
  if (!fd.ok()) return std::nullopt;
  auto stamp = stamp_of_fd(*fd);
  std::optional<fileio::Mapping> map;
  if (stamp && stamp->size >= kHeadLen + 4) {
    auto m = fileio::Mapping::map(*fd, path, stamp->size, true);
    if (m.ok()) map = std::move(m.value());
  }
  fileio::close(*fd);  // the mapping stays
  if (!map) return std::nullopt;
  auto all = map->view(std::size_t(stamp->size), 0);
  if (!all.ok()) return std::nullopt;
  const std::uint8_t* p = all->data();
  if (std::memcmp(p, kSideMagic, 8) != 0 || p[8] > 3) return std::nullopt;

  SideIndexFile out;
  SideIndexHead& h = out.head;
  h.has_image = (p[8] & 1) != 0;
  h.prefix = (p[8] & 2) != 0;
  Cursor c{p + 9};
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
  // The length must be exactly what the slot count says; only then is the
  // whole file checksummed.
  const std::uint64_t room = (stamp->size - kHeadLen - 4) / kSideSlotLen;
  if (h.slots > room || kHeadLen + h.slots * kSideSlotLen + 4 != stamp->size) return std::nullopt;
  const std::size_t body = std::size_t(stamp->size - 4);
  if (crc32(p, body) != le::get32(p + body)) return std::nullopt;
  out.slot_bytes = ByteView(p + kHeadLen, std::size_t(h.slots * kSideSlotLen));
  out.map = std::move(*map);
  return out;
}

}  // namespace tovustore::durable
