/*
 * Reads and writes the checkpoint image: a header with magic, version, checkpoint sequence and
 * entry count, then entries of key, length and record, then a CRC over the entries. load_image
 * keeps only where each record lies and its own CRC, while load_image_whole keeps the records.
 * Both stream the file through Reader and return no entries until the trailing checksum and the
 * file's end have matched. ImageWriter goes the other way: create, then add once per counted
 * entry, then commit, which syncs the temporary file before renaming it over the image.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_io.h"
#include "le.h"
#include "tovustore/crc32.h"
#include "tovustore/store_files.h"

namespace tovustore::durable {
namespace {

std::string hex32(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

StoreError checksum_error(std::uint32_t computed, std::uint32_t stored) {
  return StoreError::corrupt("image checksum " + hex32(computed) + " != " + hex32(stored));
}

// Streams a file front to back through one buffer.
class Reader {
 public:
  // The buffer is at most 1 MiB, and no larger than the file, so small images cost little memory.
  Reader(int fd, std::uint64_t file_len)
      : fd_(fd), buf_(std::size_t(std::min<std::uint64_t>(file_len, 1 << 20))) {}
  // Counts bytes handed out so far, not bytes read from the descriptor, which runs ahead by what
  // is still buffered.
  std::uint64_t offset() const { return offset_; }

  StoreStatus read(void* out, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(out);
    while (n > 0) {
      // fill either leaves at least one unread byte or fails, so k is above 0 and the loop
      // advances.
      STORE_TRY(fill());
      std::size_t k = std::min(n, end_ - pos_);
      std::memcpy(p, buf_.data() + pos_, k);
      pos_ += k;
      offset_ += k;
      p += k;
      n -= k;
    }
    return {};
  }
  // Feeds n bytes to both CRCs without keeping them.
  StoreStatus crc_over(std::size_t n, std::uint32_t& crc, std::uint32_t& crc2) {
    while (n > 0) {
      STORE_TRY(fill());
      std::size_t k = std::min(n, end_ - pos_);
      crc = crc32_update(crc, buf_.data() + pos_, k);
      crc2 = crc32_update(crc2, buf_.data() + pos_, k);
      pos_ += k;
      offset_ += k;
      n -= k;
    }
    return {};
  }

 private:
  StoreStatus fill() {
    if (pos_ < end_) return {};
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data(), buf_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return StoreError::os(errno);
    if (n == 0) return fileio::eof_error();
    pos_ = 0;
    end_ = std::size_t(n);
    return {};
  }
  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, end_ = 0;
  std::uint64_t offset_ = 0;
};

// The most records an image may hold: each costs the index about 80 bytes
// of memory, so past this an image is refused with a clear error instead of
// exhausting memory. Index vectors grow from kReserveAhead, never from a
// count read from the file.
constexpr std::uint64_t kMaxImageRecords = std::uint64_t(1) << 25;
// A damaged count thus reserves at most 65,536 slots up front; a larger image grows the vector as
// entries are really read.
constexpr std::uint64_t kReserveAhead = std::uint64_t(1) << 16;

StoreError too_many(const std::string& path, std::uint64_t count) {
  return StoreError::corrupt("image " + path + " declares " + std::to_string(count) +
                             " records, more than the " + std::to_string(kMaxImageRecords) +
                             " this program can index");
}

StoreError too_short(const std::string& path, std::uint64_t len) {
  return StoreError::corrupt("image " + path + " is " + std::to_string(len) +
                             " bytes, shorter than a header");
}

struct ImageHead {
  std::uint64_t checkpoint_seq = 0;
  std::uint64_t count = 0;
};

// Every entry takes at least 8 bytes: the most entries a file can hold
// after a header of `head_len` bytes.
std::uint64_t entry_room(std::uint64_t file_len, std::size_t head_len) { return (file_len - head_len - 4) / 8; }

// Reads and checks the header, both versions: the magic, the version, the
// header's own checksum (version 2), and a count the length can hold,
// before anything is read or sized from it.
StoreResult<ImageHead> read_head(Reader& r, const std::string& path, std::uint64_t file_len) {
  std::uint8_t h[kImageHeaderLen];
  STORE_TRY(r.read(h, kImageHeaderLenV1));
  if (std::memcmp(h, kImageMagic, 8) != 0) return StoreError::corrupt("image magic mismatch");
  if (h[8] != kImageVersion && h[8] != kImageVersionV1)
    return StoreError::corrupt("image version " + std::to_string(h[8]) + " is not " +
                               std::to_string(kImageVersionV1) + " or " + std::to_string(kImageVersion));
  std::size_t head_len = kImageHeaderLenV1;
  if (h[8] == kImageVersion) {
    // A file that is long enough for version 1 can still be too short for this longer header, and
    // entry_room's unsigned subtraction needs the header and checksum to fit.
    if (file_len < kImageMinLen) return too_short(path, file_len);
    STORE_TRY(r.read(h + kImageHeaderLenV1, 4));
    const std::uint32_t crc = crc32(h, kImageHeaderLenV1), stored = le::get32(h + kImageHeaderLenV1);
    if (crc != stored)
      return StoreError::corrupt("image header checksum " + hex32(crc) + " != " + hex32(stored) +
                                 ": its checkpoint sequence or entry count is damaged");
    head_len = kImageHeaderLen;
  }
  // The magic takes bytes 0 to 7 and the version byte 8, so the sequence starts at 9 and the count
  // at 17, in both versions.
  const ImageHead head{le::get64(h + 9), le::get64(h + 17)};
  // For 100 bytes and a 29-byte header, (100 - 29 - 4) / 8 gives 8, so a count of 9 is refused.
  const std::uint64_t room = entry_room(file_len, head_len);
  if (head.count > room)
    return StoreError::corrupt("image declares " + std::to_string(head.count) + " entries but its " +
                               std::to_string(file_len) + " bytes hold at most " + std::to_string(room));
  if (head.count > kMaxImageRecords) return too_many(path, head.count);
  return head;
}

// The stored checksum, read after the last entry, and then the end of the
// file: bytes after the checksum are no part of an image.
StoreStatus read_trailer(Reader& r, const std::string& path, std::uint64_t file_len, std::uint32_t crc) {
  std::uint8_t stored[4];
  STORE_TRY(r.read(stored, 4));
  if (crc != le::get32(stored)) return checksum_error(crc, le::get32(stored));
  if (r.offset() != file_len)
    return StoreError::corrupt("image " + path + " has " + std::to_string(file_len - r.offset()) +
                               " bytes after its checksum, which ends at byte " + std::to_string(r.offset()));
  return {};
}


// An open image and its length; the descriptor is closed with it.
struct ImageFile {
  int fd = -1;
  std::uint64_t len = 0;
  ImageFile() = default;
  // A copy would close the same descriptor twice.
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  ~ImageFile() {
    if (fd >= 0) fileio::close(fd);
  }
};

// Opens the image into `file`; false when there is none. An image too short
// to hold its header is refused here, for both readers.
StoreResult<bool> open_image(const std::string& path, ImageFile& file) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  auto fd = fileio::open(path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  file.fd = *fd;
  // Measured on the open descriptor, so the length belongs to this very file even if a rename
  // replaced the path after stat.
  if (::fstat(file.fd, &st) != 0) return StoreError::os(errno);
  file.len = std::uint64_t(st.st_size);
  // Version 1 needs at least 29 bytes: 25 of header and 4 of checksum.
  if (file.len <= 28) return too_short(path, file.len);
  return true;
}

}  // namespace

StoreResult<std::optional<ImageIndex>> load_image(const std::string& path) {
  ImageFile file;
  auto found = open_image(path, file);
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<ImageIndex>();
  const int fd = file.fd;
  const std::uint64_t file_len = file.len;

  Reader r(fd, file_len);
  auto head = read_head(r, path, file_len);
  if (!head.ok()) return head.error();

  ImageIndex index;
  index.checkpoint_seq = head->checkpoint_seq;
  index.entries.reserve(std::size_t(std::min(head->count, kReserveAhead)));
  std::uint32_t crc = 0;
  for (std::uint64_t i = 0; i < head->count; ++i) {
    std::uint8_t eh[8];
    STORE_TRY(r.read(eh, 8));
    std::uint32_t key = le::get32(eh);
    std::uint32_t len = le::get32(eh + 4);
    // Taken after the key and length, so ImageLoc points at the record bytes themselves.
    std::uint64_t at = r.offset();
    // Four bytes are held back for the trailing checksum. The comparison comes before the
    // subtraction because these values are unsigned and would wrap.
    std::uint64_t room = file_len > at + 4 ? file_len - at - 4 : 0;
    if (len > room) return StoreError::corrupt("image value truncated");
    if (len > kFrameBodyMax) return StoreError::corrupt("image value of " + std::to_string(len) + " bytes exceeds the record limit");
    crc = crc32_update(crc, eh, 8);
    // own covers the key, length and record of this entry alone, the same bytes as entry_crc, so
    // one record can be checked without the rest of the image.
    std::uint32_t own = crc32(eh, 8);
    STORE_TRY(r.crc_over(len, crc, own));
    index.entries.push_back({key, ImageLoc{at, len, own}});
  }
  index.entries_end = r.offset();
  STORE_TRY(read_trailer(r, path, file_len, crc));
  index.stored_crc = crc;
  return std::optional<ImageIndex>(std::move(index));
}

StoreResult<std::optional<WholeImage>> load_image_whole(const std::string& path) {
  ImageFile file;
  auto found = open_image(path, file);
  if (!found.ok()) return found.error();
  if (!*found) return std::optional<WholeImage>();
  const std::uint64_t file_len = file.len;

  // Streamed, so memory follows the records, not the length of the file.
  Reader r(file.fd, file_len);
  auto head = read_head(r, path, file_len);
  if (!head.ok()) return head.error();

  WholeImage image;
  image.checkpoint_seq = head->checkpoint_seq;
  image.entries.reserve(std::size_t(std::min(head->count, kReserveAhead)));
  std::uint32_t crc = 0;
  for (std::uint64_t i = 0; i < head->count; ++i) {
    std::uint8_t eh[8];
    // Needs 8 bytes of key and length plus the final 4. The subtraction cannot wrap: the count
    // check leaves room before the first entry, and the length check below leaves 4 bytes after
    // each one.
    if (file_len - r.offset() < 8 + 4) return StoreError::corrupt("image record truncated");
    STORE_TRY(r.read(eh, 8));
    const std::uint32_t key = le::get32(eh);
    const std::uint32_t len = le::get32(eh + 4);
    if (len > file_len - r.offset() - 4) return StoreError::corrupt("image value truncated");
    if (len > kFrameBodyMax)
      return StoreError::corrupt("image value of " + std::to_string(len) + " bytes exceeds the record limit");
    // Allocated only once len is known to fit both the file and the record limit, so a damaged
    // length cannot ask for up to 4 GiB.
    Bytes value(len);
    STORE_TRY(r.read(value.data(), len));
    crc = crc32_update(crc, eh, 8);
    crc = crc32_update(crc, value.data(), len);
    image.entries.push_back({key, std::move(value)});
  }
  STORE_TRY(read_trailer(r, path, file_len, crc));
  return std::optional<WholeImage>(std::move(image));
}

// ---- writing ----

namespace {
constexpr std::size_t kWriteBuffer = 8192;
}

// count goes into the header before any entry exists and commit does not compare it, so add must
// be called exactly that often: readers walk count entries and then expect the checksum.
StoreResult<ImageWriter> ImageWriter::create(const std::string& temp, std::uint64_t checkpoint_seq,
                                             std::uint64_t count) {
  auto fd = fileio::create_temp(temp);
  if (!fd.ok()) return fd.error();
  ImageWriter w;
  w.temp_ = temp;
  w.fd_ = *fd;
  w.buf_.reserve(kWriteBuffer);
  w.buf_.insert(w.buf_.end(), kImageMagic, kImageMagic + 8);
  w.buf_.push_back(kImageVersion);
  le::put64(w.buf_, checkpoint_seq);
  le::put64(w.buf_, count);
  le::put32(w.buf_, crc32(w.buf_.data(), kImageHeaderLenV1));
  w.offset_ = kImageHeaderLen;
  return w;
}

ImageWriter::ImageWriter(ImageWriter&& o) noexcept
    : temp_(std::move(o.temp_)), fd_(o.fd_), buf_(std::move(o.buf_)), offset_(o.offset_), crc_(o.crc_) {
  // Only the new object may close the descriptor; the destructor's close ignores -1.
  o.fd_ = -1;
}

ImageWriter::~ImageWriter() { fileio::close(fd_); }

StoreStatus ImageWriter::drain() {
  if (buf_.empty()) return {};
  auto st = fileio::write_all(fd_, temp_, buf_.data(), buf_.size());
  buf_.clear();
  return st;
}

std::uint32_t entry_crc(std::uint32_t key, ByteView record) {
  std::uint8_t head[8];
  le::store32(head, key);
  le::store32(head + 4, std::uint32_t(record.size()));
  return crc32_update(crc32(head, 8), record.data(), record.size());
}

StoreResult<ImageLoc> ImageWriter::add(std::uint32_t key, ByteView record) {
  std::uint8_t head[8];
  le::store32(head, key);
  le::store32(head + 4, std::uint32_t(record.size()));
  crc_ = crc32_update(crc_, head, 8);
  crc_ = crc32_update(crc_, record.data(), record.size());
  const std::uint32_t own = entry_crc(key, record);
  // Makes room for the 8 head bytes, so buf_ stays within its reserved 8192.
  if (buf_.size() + 8 > kWriteBuffer) STORE_TRY(drain());
  buf_.insert(buf_.end(), head, head + 8);
  if (buf_.size() + record.size() <= kWriteBuffer) {
    buf_.insert(buf_.end(), record.begin(), record.end());
  } else {
    // Like a buffered writer: what does not fit goes out directly.
    STORE_TRY(drain());
    // The head is already written, so the order in the file holds. A record of 10,000 bytes skips
    // the buffer; one of 8,190, too big to share it with its 8-byte head, is buffered alone.
    if (record.size() >= kWriteBuffer)
      STORE_TRY(fileio::write_all(fd_, temp_, record.data(), record.size()));
    else
      buf_.insert(buf_.end(), record.begin(), record.end());
  }
  // offset_ counts buffered bytes too, so it is the final file position. In a new image it is 29:
  // a first record of 100 bytes lies at 37 and the next entry starts at 137.
  ImageLoc loc{offset_ + 8, std::uint32_t(record.size()), own};
  offset_ += 8 + record.size();
  return loc;
}

StoreStatus ImageWriter::commit(const std::string& image) {
  if (buf_.size() + 4 > kWriteBuffer) STORE_TRY(drain());
  le::put32(buf_, crc_);
  STORE_TRY(drain());
  // Syncing before the rename keeps the image name from pointing at contents not yet on disk. If
  // this or an earlier step fails, the old image stays as it was.
  STORE_TRY(fileio::sync(fd_, temp_));
  fileio::close(fd_);
  // Keeps the destructor from closing a number that may by then belong to another file.
  fd_ = -1;
  STORE_TRY(fileio::rename(temp_, image));
  sync_dir(parent_dir(image));
  return {};
}

}  // namespace tovustore::durable
