/*
 * Wraps the store's file calls so that a test can make them fail, cut a write short or end the
 * process at a chosen point. An operation with a hook kind first asks the process-wide hook, and
 * returns its errno as an error without touching the file. Otherwise the system call runs, and one
 * that changes the disk may then end the process if the hook said so. Reads and writes loop until
 * the full length is done, retrying EINTR. Mapping serves the same bounded reads from a shared
 * memory map that one object owns at a time.
 */
#include "file_io.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace tovustore::durable {
namespace {
// The hook is built on first use and shared by the whole process. It has no lock, so set it before
// other threads do file work.
FaultHook& hook_slot() {
  static FaultHook hook;
  return hook;
}

FaultAction ask(FileOp op, const std::string& path, std::size_t len) {
  auto& h = hook_slot();
  if (!h) return {};
  return h(op, path, len);
}

// Runs after the system call has succeeded, so the process ends with that effect in place and
// nothing later done. _exit skips destructors and atexit handlers, much as a crash would.
void maybe_exit(const FaultAction& a) {
  if (a.exit_after) ::_exit(kFaultExitCode);
}
}  // namespace

void set_fault_hook(FaultHook hook) { hook_slot() = std::move(hook); }

namespace fileio {

StoreError eof_error() { return StoreError::io("unexpected end of file"); }

StoreResult<int> open(const std::string& path, int flags, int mode) {
  FaultAction a;
  // Only a creating open asks; for others the default action stays and the system call alone
  // decides.
  if (flags & O_CREAT) a = ask(FileOp::Create, path, 0);
  if (a.fail_errno) {
    errno = a.fail_errno;  // as the failed call would leave it
    return StoreError::os(a.fail_errno);
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int e = errno;
    StoreError err = StoreError::os(e);
    errno = e;  // callers tell a missing file from other failures by it
    return err;
  }
  maybe_exit(a);
  return fd;
}

StoreResult<int> create_temp(const std::string& path) {
  // ENOENT is the usual case of no stale file. Any other failure stops here, since O_EXCL below
  // would refuse a name still taken.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return StoreError::os(errno);
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
}

void make_private(const std::string& path) {
  struct stat st;
  // lstat and S_ISREG leave a symbolic link alone, which chmod would follow. The mask drops the
  // group and other bits and keeps the owner's: 0644 becomes 0600.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
    (void)::chmod(path.c_str(), st.st_mode & 0700);
}

namespace {
// Shared by write_all and pwrite_all: offset < 0 means "at the file position".
// The write after the hook was asked (and did not fail it).
StoreStatus write_asked(const FaultAction& a, int fd, const void* data, std::size_t len, long long offset) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::vector<std::uint8_t> zeros;
  std::size_t todo = len;
  // With len 100 and write_only 40, the loop writes 40 bytes; then the process exits, or the
  // caller gets EIO for the missing 60.
  if (a.write_only < todo) todo = a.write_only;
  if (a.zero_fill) {
    zeros.assign(todo, 0);
    p = zeros.data();
  }
  std::size_t done = 0;
  while (done < todo) {
    ssize_t n = offset < 0 ? ::write(fd, p + done, todo - done)
                           : ::pwrite(fd, p + done, todo - done, offset + (long long)done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return StoreError::os(errno);
    }
    // A zero result with bytes left would make this loop spin forever, so it counts as an I/O
    // error.
    if (n == 0) return StoreError::os(EIO);
    done += std::size_t(n);
  }
  maybe_exit(a);
  // A cut-short write that does not end the process reports itself.
  if (todo < len) return StoreError::os(EIO);
  return {};
}

StoreStatus write_impl(int fd, const std::string& path, const void* data, std::size_t len,
                       long long offset) {
  FaultAction a = ask(FileOp::Write, path, len);
  if (a.fail_errno) return StoreError::os(a.fail_errno);
  return write_asked(a, fd, data, len, offset);
}
}  // namespace

StoreStatus write_all(int fd, const std::string& path, const void* data, std::size_t len) {
  return write_impl(fd, path, data, len, -1);
}

StoreStatus write_two(int fd, const std::string& path, ByteView head, ByteView tail) {
  const std::size_t len = head.size() + tail.size();
  FaultAction a = ask(FileOp::Write, path, len);
  if (a.fail_errno) return StoreError::os(a.fail_errno);
  if (a.write_only < len || a.zero_fill) {
    // Only a test cuts a write short or fills it with zeros: do it on one
    // contiguous copy, exactly as a single write would have been cut.
    std::vector<std::uint8_t> whole(head.begin(), head.end());
    whole.insert(whole.end(), tail.begin(), tail.end());
    return write_asked(a, fd, whole.data(), whole.size(), -1);
  }
  iovec v[2] = {{const_cast<std::uint8_t*>(head.data()), head.size()},
                {const_cast<std::uint8_t*>(tail.data()), tail.size()}};
  std::size_t done = 0;
  while (done < len) {
    // Skip what earlier rounds wrote.
    std::size_t skip = done;
    // With head 29, tail 100 and done 40, the head is passed over and skip falls to 11, leaving
    // one piece: the tail from byte 11, 89 bytes long. An empty part is dropped the same way.
    iovec left[2];
    int n = 0;
    for (const iovec& part : v) {
      if (skip >= part.iov_len) {
        skip -= part.iov_len;
        continue;
      }
      left[n++] = {static_cast<std::uint8_t*>(part.iov_base) + skip, part.iov_len - skip};
      skip = 0;
    }
    ssize_t w = ::writev(fd, left, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return StoreError::os(errno);
    }
    if (w == 0) return StoreError::os(EIO);
    done += std::size_t(w);
  }
  maybe_exit(a);
  return {};
}

StoreStatus pwrite_all(int fd, const std::string& path, const void* data, std::size_t len,
                       std::uint64_t offset) {
  return write_impl(fd, path, data, len, (long long)offset);
}

namespace {
StoreStatus sync_as(FileOp op, int fd, const std::string& path) {
  FaultAction a = ask(op, path, 0);
  if (a.fail_errno) return StoreError::os(a.fail_errno);
  int r;
  do {
    r = ::fsync(fd);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return StoreError::os(errno);
  maybe_exit(a);
  return {};
}
}  // namespace

StoreStatus sync(int fd, const std::string& path) { return sync_as(FileOp::Sync, fd, path); }

StoreStatus start_writeback(int fd, const std::string& path, std::uint64_t offset, std::uint64_t len) {
  FaultAction a = ask(FileOp::Writeback, path, std::size_t(len));
  if (a.fail_errno) return StoreError::os(a.fail_errno);
  // sync_file_range takes a length of 0 as everything from offset to the end of the file.
  if (::sync_file_range(fd, off64_t(offset), off64_t(len), SYNC_FILE_RANGE_WRITE) < 0) return StoreError::os(errno);
  maybe_exit(a);
  return {};
}
StoreStatus dir_sync(int fd, const std::string& path) { return sync_as(FileOp::DirSync, fd, path); }

StoreStatus sync_data(int fd, const std::string& path) {
  FaultAction a = ask(FileOp::SyncAhead, path, 0);
  if (a.fail_errno) return StoreError::os(a.fail_errno);
  int r;
  do {
    // fdatasync may skip metadata such as timestamps but still flushes a changed file size, which
    // reading the data back needs.
    r = ::fdatasync(fd);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return StoreError::os(errno);
  maybe_exit(a);
  return {};
}

StoreStatus truncate(int fd, const std::string& path, std::uint64_t len) {
  FaultAction a = ask(FileOp::Truncate, path, len);
  if (a.fail_errno) return StoreError::os(a.fail_errno);
  int r;
  do {
    r = ::ftruncate(fd, off_t(len));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return StoreError::os(errno);
  maybe_exit(a);
  return {};
}

StoreStatus rename(const std::string& from, const std::string& to) {
  FaultAction a = ask(FileOp::Rename, to, 0);
  if (a.fail_errno) return StoreError::os(a.fail_errno);
  if (::rename(from.c_str(), to.c_str()) < 0) return StoreError::os(errno);
  maybe_exit(a);
  return {};
}

StoreStatus unlink(const std::string& path) {
  FaultAction a = ask(FileOp::Unlink, path, 0);
  if (a.fail_errno) return StoreError::os(a.fail_errno);
  if (::unlink(path.c_str()) < 0) return StoreError::os(errno);
  maybe_exit(a);
  return {};
}

StoreStatus pread_exact(int fd, const std::string& path, void* out, std::size_t len,
                        std::uint64_t offset) {
  STORE_TRY(ask_read(path, len));
  return pread_unasked(fd, out, len, offset);
}

StoreStatus ask_read(const std::string& path, std::size_t len) {
  FaultAction a = ask(FileOp::Read, path, len);
  if (a.fail_errno) return StoreError::os(a.fail_errno);
  return {};
}

StoreStatus pread_unasked(int fd, void* out, std::size_t len, std::uint64_t offset) {
  auto* p = static_cast<std::uint8_t*>(out);
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, p + done, len - done, off_t(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return StoreError::os(errno);
    }
    // The file ended before len bytes. Earlier rounds may have filled part of out, so its content
    // counts only on success.
    if (n == 0) return eof_error();
    done += std::size_t(n);
  }
  return {};
}

void close(int fd) {
  // A negative descriptor stands for none, so an owner that was moved from can still call this.
  if (fd >= 0) ::close(fd);
}

StoreResult<Mapping> Mapping::map(int fd, const std::string& path, std::uint64_t len, bool whole) {
  Mapping m;
  m.path_ = path;
  // mmap refuses a length of 0, so an empty range gives a Mapping with no address, which still
  // answers zero-length reads.
  if (len == 0) return m;
  void* p = ::mmap(nullptr, std::size_t(len), PROT_READ, MAP_SHARED | (whole ? MAP_POPULATE : 0), fd, 0);
  if (p == MAP_FAILED) return StoreError::os(errno);
  m.p_ = static_cast<const std::uint8_t*>(p);
  m.len_ = len;
  return m;
}

Mapping::Mapping(Mapping&& o) noexcept : p_(o.p_), len_(o.len_), path_(std::move(o.path_)) {
  // Emptying the source leaves one owner, so the region is unmapped once.
  o.p_ = nullptr;
  o.len_ = 0;
}

Mapping& Mapping::operator=(Mapping&& o) noexcept {
  if (this != &o) {
    unmap();
    p_ = o.p_;
    len_ = o.len_;
    path_ = std::move(o.path_);
    o.p_ = nullptr;
    o.len_ = 0;
  }
  return *this;
}

Mapping::~Mapping() { unmap(); }

void Mapping::unmap() {
  if (p_) ::munmap(const_cast<std::uint8_t*>(p_), std::size_t(len_));
  p_ = nullptr;
  len_ = 0;
}

StoreResult<ByteView> Mapping::view(std::size_t len, std::uint64_t offset) const {
  FaultAction a = ask(FileOp::Read, path_, len);
  if (a.fail_errno) return StoreError::os(a.fail_errno);
  // Subtracting avoids overflow in offset + len. With len_ 100, offset 90 and len 20, 20 > 10 is
  // refused; offset 100 with len 0 passes.
  if (offset > len_ || len > len_ - offset) return eof_error();
  return ByteView(p_ ? p_ + offset : p_, len);
}

StoreStatus Mapping::read(void* out, std::size_t len, std::uint64_t offset) const {
  auto v = view(len, offset);
  if (!v.ok()) return v.error();
  // An empty view may have a null address, which memcpy must not be given even for zero bytes.
  if (len) std::memcpy(out, v->data(), len);
  return {};
}

}  // namespace fileio
}  // namespace tovustore::durable
