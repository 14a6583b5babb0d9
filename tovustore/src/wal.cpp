#include <algorithm>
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

bool all_zero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

StoreError damaged(std::uint64_t at, const std::string& why) {
  return StoreError::corrupt("write-ahead log damaged at byte " + std::to_string(at) + ": " + why);
}

}  // namespace

StoreResult<ReplayView> scan_log_views(ByteView log, std::uint64_t checkpoint_seq) {
  ReplayView out;
  const std::size_t len = log.size();
  if (len <= 8) {
    out.torn = true;
    out.end = 0;
    return out;
  }
  if (std::memcmp(log.data(), kWalMagic, 8) != 0)
    return StoreError::corrupt("write-ahead log magic mismatch");
  if (log[8] != kFormatVersion)
    return StoreError::corrupt("write-ahead log version " + std::to_string(log[8]) + " is not " +
                               std::to_string(kFormatVersion));
  std::size_t at = kWalHeaderLen;
  while (at < len) {
    const std::uint8_t* f = log.data() + at;
    const std::size_t left = len - at;
    // Zero bytes to the end are space the file system allotted but never
    // filled before power was lost: a torn tail, not damage.
    if (left < 8 || (le::get32(f) == 0 && all_zero(f, left))) {
      out.torn = true;
      out.end = at;
      return out;
    }
    std::uint32_t b = le::get32(f);
    std::uint32_t stored_crc = le::get32(f + 4);
    if (b > kFrameBodyMax)
      return damaged(at, "frame length " + std::to_string(b) + " exceeds the " +
                             std::to_string(kFrameBodyMax) + "-byte limit");
    if (std::uint64_t(b) + 8 > left) {
      out.torn = true;
      out.end = at;
      return out;
    }
    const std::uint8_t* body = f + 8;
    std::uint32_t crc = crc32(body, b);
    if (crc != stored_crc)
      return damaged(at, "frame checksum " + hex32(crc) + " != " + hex32(stored_crc));
    if (b < kFrameBodyMin)
      return damaged(at, "frame body " + std::to_string(b) + " bytes, need 17");
    std::uint32_t v = le::get32(body + 13);
    if (std::uint64_t(v) + kFrameBodyMin != b)
      return damaged(at, "frame declares " + std::to_string(v) + " value bytes but carries " +
                             std::to_string(b - kFrameBodyMin));
    std::uint8_t op = body[0];
    if (op != std::uint8_t(WalOp::Put) && op != std::uint8_t(WalOp::Delete))
      return damaged(at, "unknown op " + std::to_string(op));
    std::uint64_t seq = le::get64(body + 1);
    if (seq > checkpoint_seq) {
      FrameView fr;
      fr.seq = seq;
      fr.op = WalOp(op);
      fr.key = le::get32(body + 9);
      if (fr.op == WalOp::Put) {
        fr.value_offset = at + 8 + kFrameBodyMin;
        fr.value_len = v;
      }
      out.frames.push_back(fr);
    }
    at += 8 + std::size_t(b);
  }
  out.torn = false;
  out.end = len;
  return out;
}

StoreResult<Replay> scan_log_bytes(ByteView log, std::uint64_t checkpoint_seq) {
  auto views = scan_log_views(log, checkpoint_seq);
  if (!views.ok()) return views.error();
  Replay out;
  out.torn = views->torn;
  out.end = views->end;
  out.frames.reserve(views->frames.size());
  for (const FrameView& f : views->frames) {
    WalFrame fr;
    fr.seq = f.seq;
    fr.key = tovucoords::Czyx::from_key(f.key);
    if (f.op == WalOp::Put) fr.value = Bytes(log.begin() + long(f.value_offset), log.begin() + long(f.value_offset + f.value_len));
    out.frames.push_back(std::move(fr));
  }
  return out;
}

StoreResult<Replay> scan_log(const std::string& path, std::uint64_t checkpoint_seq) {
  auto buf = LogBuffer::read(path);
  if (!buf.ok()) return buf.error();
  return scan_log_bytes((*buf)->view(), checkpoint_seq);
}

// Not zeroed: every byte is read from the file before it is used.
LogBuffer::LogBuffer(std::size_t n) : p_(n ? new std::uint8_t[n] : nullptr), n_(n) {}

LogBuffer::~LogBuffer() { delete[] p_; }

StoreResult<std::shared_ptr<const LogBuffer>> LogBuffer::read(const std::string& path) {
  auto fd = fileio::open(path, O_RDONLY);
  if (!fd.ok()) return fd.error();
  struct stat st;
  if (::fstat(*fd, &st) != 0) {
    int e = errno;
    fileio::close(*fd);
    return StoreError::os(e);
  }
  auto buf = std::make_shared<LogBuffer>(std::size_t(st.st_size));
  auto rd = fileio::pread_exact(*fd, path, buf->data(), buf->size(), 0);
  fileio::close(*fd);
  if (!rd.ok()) return rd.error();
  return std::shared_ptr<const LogBuffer>(std::move(buf));
}

namespace {
void encode_frame_into(Bytes& out, std::uint64_t seq, WalOp op, std::uint32_t key, ByteView value) {
  const std::uint32_t b = kFrameBodyMin + std::uint32_t(value.size());
  out.resize(8 + std::size_t(b));
  std::uint8_t* body = out.data() + 8;
  body[0] = std::uint8_t(op);
  le::store64(body + 1, seq);
  le::store32(body + 9, key);
  le::store32(body + 13, std::uint32_t(value.size()));
  if (!value.empty()) std::memcpy(body + 17, value.data(), value.size());
  le::store32(out.data(), b);
  le::store32(out.data() + 4, crc32(body, b));
}

// A header-only log at `path`; `temp` says whether it is a temporary that
// is created anew rather than the log itself.
StoreStatus write_fresh_log(const std::string& path, bool temp) {
  auto fd = temp ? fileio::create_temp(path) : fileio::open(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd.ok()) return fd.error();
  std::uint8_t head[kWalHeaderLen];
  std::memcpy(head, kWalMagic, 8);
  head[8] = kFormatVersion;
  auto st = fileio::write_all(*fd, path, head, sizeof head);
  if (st.ok()) st = fileio::sync(*fd, path);
  fileio::close(*fd);
  return st;
}
}  // namespace

Bytes encode_frame(std::uint64_t seq, WalOp op, std::uint32_t key, ByteView value) {
  Bytes out;
  encode_frame_into(out, seq, op, key, value);
  return out;
}

StoreResult<Wal> Wal::open(const std::string& path, std::uint64_t sound_len) {
  struct stat st;
  bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists || sound_len == 0) {
    STORE_TRY(write_fresh_log(path, false));
    // A new log's name must survive a crash as well as its bytes.
    if (!exists) sync_dir(parent_dir(path));
  } else if (std::uint64_t(st.st_size) != sound_len) {
    auto fd = fileio::open(path, O_WRONLY);
    if (!fd.ok()) return fd.error();
    auto r = fileio::truncate(*fd, path, sound_len);
    if (r.ok()) r = fileio::sync(*fd, path);
    fileio::close(*fd);
    if (!r.ok()) return r.error();
  }
  auto fd = fileio::open(path, O_WRONLY | O_APPEND);
  if (!fd.ok()) return fd.error();
  Wal w;
  w.path_ = path;
  w.fd_ = *fd;
  struct stat now;
  if (::fstat(w.fd_, &now) != 0) return StoreError::os(errno);
  w.len_ = std::uint64_t(now.st_size);
  return w;
}

Wal::Wal(Wal&& o) noexcept
    : path_(std::move(o.path_)), fd_(o.fd_), len_(o.len_), broken_(o.broken_), buf_(std::move(o.buf_)) {
  o.fd_ = -1;
}

Wal& Wal::operator=(Wal&& o) noexcept {
  if (this != &o) {
    fileio::close(fd_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    len_ = o.len_;
    broken_ = o.broken_;
    buf_ = std::move(o.buf_);
    o.fd_ = -1;
  }
  return *this;
}

Wal::~Wal() { fileio::close(fd_); }

StoreStatus Wal::append(std::uint64_t seq, WalOp op, tovucoords::Czyx key, ByteView value) {
  if (broken_)
    return StoreError::io("the write-ahead log could not be cut back after a failed write; reopen the store");
  if (value.size() > kFrameBodyMax - kFrameBodyMin)
    return StoreError::io("a record of " + std::to_string(value.size()) +
                          " bytes exceeds the write-ahead log's " + std::to_string(kFrameBodyMax) +
                          "-byte frame limit");
  encode_frame_into(buf_, seq, op, key.key(), value);
  auto st = fileio::write_all(fd_, path_, buf_.data(), buf_.size());
  if (!st.ok()) {
    // A partial frame left in place would turn the next good frame into
    // damage; cut the file back to where this frame began.
    if (!fileio::truncate(fd_, path_, len_).ok()) broken_ = true;
    return st;
  }
  len_ += buf_.size();
  if (buf_.capacity() > (1u << 20)) Bytes().swap(buf_);  // don't pin a huge buffer
  return {};
}

StoreStatus Wal::sync() { return fileio::sync(fd_, path_); }

StoreStatus Wal::reset() {
  const std::string temp = temp_wal_path(path_);
  STORE_TRY(write_fresh_log(temp, true));
  STORE_TRY(fileio::rename(temp, path_));
  sync_dir(parent_dir(path_));
  auto fd = fileio::open(path_, O_WRONLY | O_APPEND);
  if (!fd.ok()) return fd.error();
  fileio::close(fd_);
  fd_ = *fd;
  len_ = kWalHeaderLen;
  broken_ = false;
  return {};
}

std::uint64_t Wal::file_len() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return 0;
  return std::uint64_t(st.st_size);
}

}  // namespace tovustore::durable
