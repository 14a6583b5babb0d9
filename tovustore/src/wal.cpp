#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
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

// What a whole frame at `at` says, once its body (b bytes) is in memory.
struct FrameFacts {
  WalOp op = WalOp::Put;
  std::uint64_t seq = 0;
  std::uint32_t key = 0;
  std::uint32_t value_len = 0;
};

StoreResult<FrameFacts> check_frame(std::uint64_t at, std::uint32_t b, std::uint32_t stored_crc,
                                    const std::uint8_t* body) {
  const std::uint32_t crc = crc32(body, b);
  if (crc != stored_crc) return damaged(at, "frame checksum " + hex32(crc) + " != " + hex32(stored_crc));
  if (b < kFrameBodyMin) return damaged(at, "frame body " + std::to_string(b) + " bytes, need 17");
  const std::uint32_t v = le::get32(body + 13);
  if (std::uint64_t(v) + kFrameBodyMin != b)
    return damaged(at, "frame declares " + std::to_string(v) + " value bytes but carries " +
                           std::to_string(b - kFrameBodyMin));
  const std::uint8_t op = body[0];
  if (op != std::uint8_t(WalOp::Put) && op != std::uint8_t(WalOp::Delete))
    return damaged(at, "unknown op " + std::to_string(op));
  return FrameFacts{WalOp(op), le::get64(body + 1), le::get32(body + 9), v};
}

// Every write takes the next number, so a frame whose number does not
// exceed the one before it was not written by this store's one writer
// (two programs that shared the store each began their own count).
StoreStatus check_order(std::uint64_t at, std::uint64_t seq, std::uint64_t& prev) {
  if (prev != 0 && seq <= prev) return log_backwards(at, seq, prev);
  prev = seq;
  return {};
}

StoreError too_long(std::uint64_t at, std::uint32_t b) {
  return damaged(at, "frame length " + std::to_string(b) + " exceeds the " + std::to_string(kFrameBodyMax) +
                         "-byte limit");
}

StoreStatus check_header(const std::uint8_t* head) {
  if (std::memcmp(head, kWalMagic, 8) != 0) return StoreError::corrupt("write-ahead log magic mismatch");
  if (head[8] != kFormatVersion)
    return StoreError::corrupt("write-ahead log version " + std::to_string(head[8]) + " is not " +
                               std::to_string(kFormatVersion));
  return {};
}

}  // namespace

StoreError log_backwards(std::uint64_t at, std::uint64_t seq, std::uint64_t prev) {
  return StoreError::corrupt("write-ahead log runs backwards at byte " + std::to_string(at) + ": write " +
                             std::to_string(seq) + " follows write " + std::to_string(prev) +
                             ", as when two programs wrote the store at once; nothing was changed");
}

StoreResult<ReplayView> scan_log_views(ByteView log, std::uint64_t checkpoint_seq) {
  ReplayView out;
  const std::size_t len = log.size();
  if (len <= 8) {
    out.torn = true;
    out.end = 0;
    return out;
  }
  STORE_TRY(check_header(log.data()));
  std::size_t at = kWalHeaderLen;
  std::uint64_t prev = 0;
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
    const std::uint32_t b = le::get32(f);
    if (b > kFrameBodyMax) return too_long(at, b);
    if (std::uint64_t(b) + 8 > left) {
      out.torn = true;
      out.end = at;
      return out;
    }
    auto facts = check_frame(at, b, le::get32(f + 4), f + 8);
    if (!facts.ok()) return facts.failure();
    STORE_TRY(check_order(at, facts->seq, prev));
    if (facts->seq > checkpoint_seq) {
      FrameView fr;
      fr.seq = facts->seq;
      fr.op = facts->op;
      fr.key = facts->key;
      if (fr.op == WalOp::Put) {
        fr.value_offset = at + 8 + kFrameBodyMin;
        fr.value_len = facts->value_len;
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

namespace {

constexpr std::size_t kScanChunk = std::size_t(1) << 20;
// How much appended log is handed to the disk at a time.
constexpr std::uint64_t kWritebackStep = std::uint64_t(4) << 20;
// How much appended log a background sync covers: the sync that makes a
// long log durable then waits for about this much at most, not for the
// device to take in everything since the last one.
constexpr std::uint64_t kSyncAheadStep = std::uint64_t(32) << 20;

// Reads a file through one window of at least kScanChunk bytes (more only
// for a frame longer than that, itself bounded by kFrameBodyMax).
class Window {
 public:
  Window(int fd, const std::string& path, std::uint64_t len) : fd_(fd), path_(path), len_(len) {}
  // Bytes [pos, pos + n) of the file; pos + n must not pass its end.
  StoreResult<const std::uint8_t*> at(std::uint64_t pos, std::size_t n) {
    if (pos >= base_ && pos + n <= base_ + have_) return buf_.data() + (pos - base_);
    const std::size_t want = std::size_t(std::min<std::uint64_t>(std::max(n, kScanChunk), len_ - pos));
    if (buf_.size() < want) buf_.resize(want);
    STORE_TRY(fileio::pread_exact(fd_, path_, buf_.data(), want, pos));
    base_ = pos;
    have_ = want;
    return static_cast<const std::uint8_t*>(buf_.data());
  }

  // Whether every byte from `from` to the end is zero. Holes of a sparse
  // file are skipped without reading them.
  StoreResult<bool> zero_to_end(std::uint64_t from) {
    std::uint64_t pos = from;
    while (pos < len_) {
      off_t data = ::lseek(fd_, off_t(pos), SEEK_DATA);
      if (data < 0 && errno == ENXIO) return true;
      std::uint64_t d = data < 0 ? pos : std::uint64_t(data);
      if (d >= len_) return true;
      const std::size_t n = std::size_t(std::min<std::uint64_t>(kScanChunk, len_ - d));
      auto p = at(d, n);
      if (!p.ok()) return p.failure();
      if (!all_zero(*p, n)) return false;
      pos = d + n;
    }
    return true;
  }

 private:
  int fd_;
  const std::string& path_;
  std::uint64_t len_;
  std::vector<std::uint8_t> buf_;
  std::uint64_t base_ = 0;
  std::size_t have_ = 0;
};

StoreResult<LogEnd> scan_fd(int fd, const std::string& path, std::uint64_t len,
                            std::uint64_t checkpoint_seq, const std::function<void(const FrameView&)>& keep,
                            std::uint64_t from) {
  LogEnd out;
  if (len <= 8) {
    out.torn = true;
    out.end = 0;
    return out;
  }
  Window w(fd, path, len);
  auto head = w.at(0, std::size_t(std::min<std::uint64_t>(len, kWalHeaderLen)));
  if (!head.ok()) return head.failure();
  STORE_TRY(check_header(*head));
  std::uint64_t at = std::max<std::uint64_t>(from, kWalHeaderLen);
  std::uint64_t prev = 0;
  while (at < len) {
    const std::uint64_t left = len - at;
    if (left < 8) {
      out.torn = true;
      out.end = at;
      return out;
    }
    auto f = w.at(at, 8);
    if (!f.ok()) return f.failure();
    const std::uint32_t b = le::get32(*f);
    const std::uint32_t stored_crc = le::get32(*f + 4);
    // Zero bytes to the end are space the file system allotted but never
    // filled before power was lost: a torn tail, not damage.
    if (b == 0) {
      auto zero = w.zero_to_end(at);
      if (!zero.ok()) return zero.failure();
      if (*zero) {
        out.torn = true;
        out.end = at;
        return out;
      }
    }
    if (b > kFrameBodyMax) return too_long(at, b);
    if (std::uint64_t(b) + 8 > left) {
      out.torn = true;
      out.end = at;
      return out;
    }
    auto bp = w.at(at + 8, b);
    if (!bp.ok()) return bp.failure();
    auto facts = check_frame(at, b, stored_crc, *bp);
    if (!facts.ok()) return facts.failure();
    STORE_TRY(check_order(at, facts->seq, prev));
    if (facts->seq > checkpoint_seq) {
      FrameView fr;
      fr.seq = facts->seq;
      fr.op = facts->op;
      fr.key = facts->key;
      if (fr.op == WalOp::Put) {
        fr.value_offset = at + 8 + kFrameBodyMin;
        fr.value_len = facts->value_len;
      }
      keep(fr);
    }
    out.last_frame_at = at;
    out.last_frame_crc = stored_crc;
    at += 8 + std::uint64_t(b);
  }
  out.torn = false;
  out.end = len;
  return out;
}

}  // namespace

StoreResult<LogEnd> scan_log_fd(int fd, const std::string& path, std::uint64_t checkpoint_seq,
                                const std::function<void(const FrameView&)>& keep, std::uint64_t from) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return StoreError::os(errno);
  if (from > kWalHeaderLen && from > std::uint64_t(st.st_size)) return StoreError::corrupt("the write-ahead log is shorter than a scan from byte " + std::to_string(from));
  return scan_fd(fd, path, std::uint64_t(st.st_size), checkpoint_seq, keep, from);
}

StoreResult<Replay> scan_log(const std::string& path, std::uint64_t checkpoint_seq) {
  auto fd = fileio::open(path, O_RDONLY);
  if (!fd.ok()) return fd.failure();
  struct Closer {
    int fd;
    ~Closer() { fileio::close(fd); }
  } closer{*fd};
  std::vector<FrameView> frames;
  auto scanned = scan_log_fd(*fd, path, checkpoint_seq, [&](const FrameView& f) { frames.push_back(f); });
  if (!scanned.ok()) return scanned.failure();
  Replay out;
  out.torn = scanned->torn;
  out.end = scanned->end;
  out.frames.reserve(frames.size());
  for (const FrameView& f : frames) {
    WalFrame fr;
    fr.seq = f.seq;
    fr.key = tovucoords::Czyx::from_key(f.key);
    if (f.op == WalOp::Put) {
      auto value = read_at(*fd, f.value_offset, f.value_len, path);
      if (!value.ok()) return value.failure();
      fr.value = std::move(value.value());
    }
    out.frames.push_back(std::move(fr));
  }
  return out;
}

namespace {
// A value at least this long goes to the file straight from the caller's
// bytes, behind a head written beside it; a shorter one is copied into the
// log's buffer, which costs less than a second piece of one write.
constexpr std::size_t kCopyBelow = 4096;
// The most a run's buffer is kept at between runs.
constexpr std::size_t kKeptRunBuffer = std::size_t(1) << 20;

// The frame's first 8 + kFrameBodyMin bytes (length, checksum, op, seq,
// key, value length) for the value `lead` then `rest`; returns the checksum.
std::uint32_t encode_frame_head(std::uint8_t* head, std::uint64_t seq, WalOp op, std::uint32_t key,
                                ByteView lead, ByteView rest = {}) {
  const std::size_t v = lead.size() + rest.size();
  const std::uint32_t b = kFrameBodyMin + std::uint32_t(v);
  std::uint8_t* body = head + 8;
  body[0] = std::uint8_t(op);
  le::store64(body + 1, seq);
  le::store32(body + 9, key);
  le::store32(body + 13, std::uint32_t(v));
  std::uint32_t crc = crc32(body, kFrameBodyMin);
  crc = crc32_update(crc, lead.data(), lead.size());
  crc = crc32_update(crc, rest.data(), rest.size());
  le::store32(head, b);
  le::store32(head + 4, crc);
  return crc;
}

// The whole frame of the value `lead` then `rest` in `out`.
void encode_frame_into(Bytes& out, std::uint64_t seq, WalOp op, std::uint32_t key, ByteView lead,
                       ByteView rest = {}) {
  constexpr std::size_t h = 8 + kFrameBodyMin;
  out.resize(h + lead.size() + rest.size());
  if (!lead.empty()) std::memcpy(out.data() + h, lead.data(), lead.size());
  if (!rest.empty()) std::memcpy(out.data() + h + lead.size(), rest.data(), rest.size());
  encode_frame_head(out.data(), seq, op, key, lead, rest);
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

// One thread that syncs the log whenever asked, while appends go on. It
// syncs the descriptor it was given, which the log keeps open until the
// thread has been joined. Only the first failure is kept, until a sync of
// the log's own takes it.
struct Wal::Ahead {
  Ahead(int log_fd, const std::string& log_path) : fd(log_fd), path(log_path) {
    thread = std::thread([this] { run(); });
  }
  ~Ahead() {
    {
      std::lock_guard<std::mutex> g(mu);
      stop = true;
    }
    cv.notify_all();
    thread.join();
  }
  void ask() {
    {
      std::lock_guard<std::mutex> g(mu);
      wanted = true;
    }
    cv.notify_all();
  }
  // Waits until no sync is asked for or running, then hands over the
  // failure kept since the last call, if any.
  std::optional<StoreError> settle() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return !wanted && !busy; });
    std::optional<StoreError> out = std::move(failed);
    failed.reset();
    return out;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> g(mu);
    for (;;) {
      cv.wait(g, [&] { return wanted || stop; });
      if (stop) return;  // whatever was asked, the log's own sync still runs
      wanted = false;
      busy = true;
      g.unlock();
      StoreStatus st = fileio::sync_data(fd, path);
      g.lock();
      busy = false;
      if (!st.ok() && !failed) failed = st.error();
      cv.notify_all();
    }
  }

  const int fd;
  const std::string path;
  std::mutex mu;
  std::condition_variable cv;
  bool wanted = false, busy = false, stop = false;
  std::optional<StoreError> failed;
  std::thread thread;
};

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
  auto fd = fileio::open(path, O_RDWR | O_APPEND);
  if (!fd.ok()) return fd.error();
  Wal w;
  w.path_ = path;
  w.fd_ = *fd;
  struct stat now;
  if (::fstat(w.fd_, &now) != 0) return StoreError::os(errno);
  w.len_ = std::uint64_t(now.st_size);
  w.written_back_ = w.len_;
  w.ahead_from_ = w.len_;
  return w;
}

Wal::Wal() = default;

Wal::Wal(Wal&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(o.fd_),
      len_(o.len_),
      written_back_(o.written_back_),
      last_frame_at_(o.last_frame_at_),
      last_frame_crc_(o.last_frame_crc_),
      broken_(o.broken_),
      dirty_(o.dirty_),
      sync_failed_(std::move(o.sync_failed_)),
      buf_(std::move(o.buf_)),
      ahead_(std::move(o.ahead_)),
      ahead_from_(o.ahead_from_) {
  o.fd_ = -1;
}

Wal& Wal::operator=(Wal&& o) noexcept {
  if (this != &o) {
    ahead_.reset();  // joined before the descriptor it syncs closes
    fileio::close(fd_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    len_ = o.len_;
    written_back_ = o.written_back_;
    last_frame_at_ = o.last_frame_at_;
    last_frame_crc_ = o.last_frame_crc_;
    broken_ = o.broken_;
    dirty_ = o.dirty_;
    sync_failed_ = std::move(o.sync_failed_);
    buf_ = std::move(o.buf_);
    ahead_ = std::move(o.ahead_);
    ahead_from_ = o.ahead_from_;
    o.fd_ = -1;
  }
  return *this;
}

Wal::~Wal() {
  ahead_.reset();
  fileio::close(fd_);
}

StoreStatus Wal::append(std::uint64_t seq, WalOp op, tovucoords::Czyx key, ByteView value) {
  return append(seq, op, key, value, {});
}

StoreStatus Wal::usable() const {
  if (broken_)
    return StoreError::io("the write-ahead log could not be cut back after a failed write; reopen the store");
  // After a failed sync the kernel may have dropped the unsynced pages or
  // marked them clean: a later sync could succeed over lost bytes, so no
  // later write may be answered as done.
  if (sync_failed_)
    return StoreError::io("the store takes no more writes until it is reopened: the disk reported an error (" +
                          *sync_failed_ + ") when its write-ahead log was synced");
  return {};
}

StoreStatus Wal::writable(std::size_t value_len) const {
  STORE_TRY(usable());
  if (value_len > kFrameBodyMax - kFrameBodyMin)
    return StoreError::io("a record of " + std::to_string(value_len) +
                          " bytes exceeds the write-ahead log's " + std::to_string(kFrameBodyMax) +
                          "-byte frame limit");
  return {};
}

StoreStatus Wal::append(std::uint64_t seq, WalOp op, tovucoords::Czyx key, ByteView lead, ByteView rest) {
  const std::size_t value_len = lead.size() + rest.size();
  STORE_TRY(writable(value_len));
  dirty_ = true;
  StoreStatus st;
  std::uint32_t crc = 0;
  std::size_t frame_len = 0;
  if (value_len < kCopyBelow) {
    encode_frame_into(buf_, seq, op, key.key(), lead, rest);
    st = fileio::write_all(fd_, path_, buf_.data(), buf_.size());
    crc = le::get32(buf_.data() + 4);
    frame_len = buf_.size();
  } else {
    // A long part goes to the file from the caller's bytes, behind the
    // frame's head (and a short lead) in one small piece.
    constexpr std::size_t h = 8 + kFrameBodyMin;
    if (lead.size() < kCopyBelow || rest.empty()) {
      const ByteView front = rest.empty() ? ByteView() : lead;
      const ByteView tail = rest.empty() ? lead : rest;
      buf_.resize(h + front.size());
      crc = encode_frame_head(buf_.data(), seq, op, key.key(), lead, rest);
      if (!front.empty()) std::memcpy(buf_.data() + h, front.data(), front.size());
      st = fileio::write_two(fd_, path_, ByteView(buf_), tail);
    } else {
      // Two long parts (no caller of the store's makes these): one copy.
      encode_frame_into(buf_, seq, op, key.key(), lead, rest);
      crc = le::get32(buf_.data() + 4);
      st = fileio::write_all(fd_, path_, buf_.data(), buf_.size());
    }
    frame_len = 8 + kFrameBodyMin + value_len;
  }
  if (!st.ok()) {
    // A partial frame left in place would turn the next good frame into
    // damage; cut the file back to where this frame began.
    if (!fileio::truncate(fd_, path_, len_).ok()) broken_ = true;
    return st;
  }
  appended(len_, crc, frame_len);
  return {};
}

StoreStatus Wal::append_run(std::uint64_t first_seq, std::span<const RunValue> run) {
  constexpr std::size_t h = 8 + kFrameBodyMin;
  std::size_t total = 0;
  for (const RunValue& v : run) {
    STORE_TRY(writable(v.lead.size() + v.rest.size()));
    total += h + v.lead.size() + v.rest.size();
  }
  if (run.empty()) return {};
  dirty_ = true;
  // Copying the run into one buffer costs far less than a write call per
  // frame, and a fault cuts the run exactly as it would cut one write.
  buf_.resize(total);
  std::size_t at = 0, last_at = 0;
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const RunValue& v = run[i];
    std::uint8_t* frame = buf_.data() + at;
    if (!v.lead.empty()) std::memcpy(frame + h, v.lead.data(), v.lead.size());
    if (!v.rest.empty()) std::memcpy(frame + h + v.lead.size(), v.rest.data(), v.rest.size());
    crc = encode_frame_head(frame, first_seq + i, WalOp::Put, v.key.key(), v.lead, v.rest);
    last_at = at;
    at += h + v.lead.size() + v.rest.size();
  }
  StoreStatus st = fileio::write_all(fd_, path_, buf_.data(), total);
  // A run of long records leaves no buffer of its size behind.
  if (buf_.capacity() > kKeptRunBuffer) Bytes().swap(buf_);
  if (!st.ok()) {
    if (!fileio::truncate(fd_, path_, len_).ok()) broken_ = true;
    return st;
  }
  appended(len_ + last_at, crc, total);
  return {};
}

void Wal::appended(std::uint64_t frame_at, std::uint32_t crc, std::size_t frame_len) {
  last_frame_at_ = frame_at;
  last_frame_crc_ = crc;
  len_ += frame_len;
  // Hand what was appended to the disk while the log grows, so that the
  // sync of a flush or a close waits for the last few MiB only, not for
  // everything since the last one. Durability is still only the sync's.
  if (len_ - written_back_ >= kWritebackStep) {
    (void)fileio::start_writeback(fd_, path_, written_back_, len_ - written_back_);
    written_back_ = len_;
  }
  if (len_ - ahead_from_ >= kSyncAheadStep) {
    if (!ahead_) ahead_ = std::make_unique<Ahead>(fd_, path_);
    ahead_->ask();
    ahead_from_ = len_;
  }
}

StoreStatus Wal::read_at(void* out, std::size_t len, std::uint64_t offset) const {
  if (offset < kWalHeaderLen || offset > len_ || len > len_ - offset)
    return StoreError::io("reading bytes " + std::to_string(offset) + " to " + std::to_string(offset + len) +
                          " of a write-ahead log of " + std::to_string(len_) + " bytes");
  return fileio::pread_exact(fd_, path_, out, len, offset);
}

StoreStatus Wal::sync() {
  if (sync_failed_) return usable();
  if (!dirty_) return {};
  // A background sync still running finishes first, so that its result is
  // known; one that failed fails this sync too, after a sync of its own.
  std::optional<StoreError> ahead_failed;
  if (ahead_) ahead_failed = ahead_->settle();
  StoreStatus st = fileio::sync(fd_, path_);
  if (st.ok() && ahead_failed) st = *ahead_failed;
  STORE_TRY(failed_sync(st));
  dirty_ = false;
  return {};
}

StoreStatus Wal::sync_in_passing() {
  STORE_TRY(usable());
  return failed_sync(fileio::sync(fd_, path_));
}

StoreStatus Wal::failed_sync(const StoreStatus& st) {
  if (st.ok()) return {};
  sync_failed_ = st.error().text;
  return StoreError::io("the disk reported an error (" + st.error().text +
                        ") when the write-ahead log was synced: the writes since the last sync may be on "
                        "disk in part or not at all, and the store takes no more writes until it is reopened");
}

StoreStatus Wal::reset(const std::function<StoreStatus(const std::string& temp)>& before_rename) {
  const std::string temp = temp_wal_path(path_);
  STORE_TRY(write_fresh_log(temp, true));
  if (before_rename) STORE_TRY(before_rename(temp));
  STORE_TRY(fileio::rename(temp, path_));
  sync_dir(parent_dir(path_));
  auto fd = fileio::open(path_, O_RDWR | O_APPEND);
  if (!fd.ok()) {
    // The old file no longer has the log's name: frames appended to it
    // would be lost at the next open. Refuse them until a reopen.
    broken_ = true;
    return fd.error();
  }
  // The thread syncs the old descriptor: joined before it closes. What it
  // covered now lies in the image, synced before the rename.
  ahead_.reset();
  fileio::close(fd_);
  fd_ = *fd;
  len_ = kWalHeaderLen;
  written_back_ = len_;
  ahead_from_ = len_;
  last_frame_at_ = 0;
  last_frame_crc_ = 0;
  broken_ = false;
  dirty_ = false;  // the new log was synced before its rename
  return {};
}

std::uint64_t Wal::file_len() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return 0;
  return std::uint64_t(st.st_size);
}

}  // namespace tovustore::durable
