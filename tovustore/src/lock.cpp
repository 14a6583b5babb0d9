#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/os_error.h"
#include "file_io.h"
#include "tovustore/store_files.h"

namespace tovustore::durable {
namespace {

// The pid text: trimmed, an optional "+", then decimal digits within u32.
std::optional<std::uint32_t> parse_pid(std::string_view s) {
  return base::parse_decimal<std::uint32_t>(base::trim(s));
}

std::string read_text(int fd) {
  std::string out;
  char buf[64];
  std::uint64_t off = 0;
  while (out.size() < 4096) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off_t(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
    off += std::uint64_t(n);
  }
  return out;
}

bool same_file(int fd, const std::string& path) {
  struct stat a, b;
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

StoreError held_by(const std::string& image_path, std::uint32_t pid, StoreErrorKind refusal) {
  return StoreError{refusal,
                    "store " + image_path + " is held by process " + std::to_string(pid) + "; one writer per store",
                    core::ErrorKind::busy};
}

// The process holding a flock on the file open at `fd`, as /proc/locks
// names it ("1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"); 0 when it
// cannot be told.
std::uint32_t flock_holder(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return 0;
  std::FILE* f = std::fopen("/proc/locks", "re");
  if (f == nullptr) return 0;
  char line[256];
  std::uint32_t found = 0;
  while (found == 0 && std::fgets(line, sizeof line, f) != nullptr) {
    char kind[16], mode[16], rw[16];
    unsigned pid = 0, maj = 0, min = 0;
    unsigned long long ino = 0;
    if (std::sscanf(line, "%*s %15s %15s %15s %u %x:%x:%llu", kind, mode, rw, &pid, &maj, &min, &ino) != 7) continue;
    if (std::strcmp(kind, "FLOCK") == 0 && ino == st.st_ino && maj == major(st.st_dev) && min == minor(st.st_dev))
      found = pid;
  }
  std::fclose(f);
  return found;
}

// The flock on the log itself, which a writer holds for as long as it
// writes: unlike the lock file, the log cannot be removed or replaced
// without losing the store, so a lock file cleared by hand or by a
// cleaning tool still lets no second writer in. -1 when there is no log
// (a new store: the log is made, and then locked, by the open).
StoreResult<int> lock_log(const std::string& image_path, StoreErrorKind refusal, const std::string& lock_text) {
  const std::string log = wal_path(image_path);
  for (int round = 0; round < 8; ++round) {
    auto fd = fileio::open(log, O_RDONLY | O_NOFOLLOW);
    if (!fd.ok()) {
      if (errno == ENOENT) return -1;
      return StoreError::io("opening " + log + " to lock it: " + fd.error().text);
    }
    if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
      const int e = errno;
      std::uint32_t pid = flock_holder(*fd);
      fileio::close(*fd);
      if (e != EWOULDBLOCK) return StoreError::os(e);
      if (pid == 0) pid = parse_pid(lock_text).value_or(0);
      return held_by(image_path, pid, refusal);
    }
    // A checkpoint may have renamed a new log over the one we locked.
    if (same_file(*fd, log)) return *fd;
    fileio::close(*fd);
  }
  return StoreError::io("store " + image_path + ": its write-ahead log kept being replaced while it was locked");
}

StoreStatus write_pid(int fd, const std::string& path) {
  std::string pid = std::to_string(::getpid());
  STORE_TRY(fileio::truncate(fd, path, 0));
  return fileio::pwrite_all(fd, path, pid.data(), pid.size(), 0);
}

// The lock file cannot be made: a folder this user may not write to says
// so, rather than a retry that never ends.
StoreError cannot_create(const std::string& image_path, const std::string& path, int err) {
  if (err == EACCES || err == EPERM || err == EROFS) {
    const std::string dir = parent_dir(image_path).value_or(".");
    return StoreError::io("the store folder " + dir + " cannot be written (" + base::os_error_text(err) +
                          "): the store keeps its lock file and its log there; make it writable for this user, "
                          "or open a store in a folder that is");
  }
  return StoreError::io("creating the lock file " + path + ": " + base::os_error_text(err));
}

// Something that is no lock file stands at its name.
StoreError cannot_open(const std::string& path, int err) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode))
      return StoreError::io(path + " is a symbolic link, which the store does not follow at its own file names; "
                            "remove it and open the store again");
    if (S_ISDIR(st.st_mode))
      return StoreError::io(path + " is a directory, not the store's lock file; remove it and open the store again");
  }
  return StoreError::io("opening the lock file " + path + ": " + base::os_error_text(err));
}

}  // namespace

StoreResult<StoreLock> StoreLock::acquire(const std::string& image_path, StoreErrorKind refusal) {
  const std::string path = lock_path(image_path);
  if (auto dir = parent_dir(image_path)) {
    struct stat st;
    if (::stat(dir->c_str(), &st) != 0 && errno == ENOENT)
      return StoreError::io("the store folder " + *dir + " does not exist");
  }
  // A few rounds cover a holder that removes the file while we open it.
  for (int round = 0; round < 8; ++round) {
    bool created = true;
    auto fd = fileio::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW);
    if (!fd.ok()) {
      const int create_err = errno;
      if (create_err != EEXIST) return cannot_create(image_path, path, create_err);
      auto again = fileio::open(path, O_RDWR | O_NOFOLLOW);
      if (!again.ok()) {
        const int err = errno;
        if (err == ENOENT) continue;  // removed meanwhile: try to create it again
        return cannot_open(path, err);
      }
      fd = again;
      created = false;
    }
    // The flock, not the pid, says whether an owner is alive: the kernel
    // drops it when the owner's process ends, whatever happens to the pid.
    if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      std::string text = read_text(*fd);
      fileio::close(*fd);
      if (e != EWOULDBLOCK && e != EINTR) return StoreError::os(e);
      return held_by(image_path, parse_pid(text).value_or(0), refusal);
    }
    // The file we locked may have been removed (and maybe made anew) by its
    // last owner between our open and our flock: then it guards nothing.
    if (!same_file(*fd, path)) {
      fileio::close(*fd);
      continue;
    }
    StoreLock lock;
    lock.path_ = path;
    lock.fd_ = *fd;
    lock.took_over_ = !created;
    lock.image_path_ = image_path;
    lock.refusal_ = refusal;
    // Refused here, the lock file we made or took over goes with `lock`.
    auto log = lock_log(image_path, refusal, read_text(*fd));
    if (!log.ok()) return log.error();
    lock.log_fd_ = *log;
    // Not synced: the pid is only shown to a refused opener, and whether the
    // last run ended cleanly is the clean marker's to say, not this file's.
    auto st = write_pid(*fd, path);
    if (!st.ok()) {
      lock.path_.clear();  // ours or not, leave the file for a person to see
      return st.error();
    }
    return lock;
  }
  return StoreError::io("store " + image_path + ": the lock file kept changing while it was taken");
}

StoreLock::StoreLock(StoreLock&& o) noexcept
    : path_(std::move(o.path_)),
      image_path_(std::move(o.image_path_)),
      fd_(o.fd_),
      log_fd_(o.log_fd_),
      next_log_fd_(o.next_log_fd_),
      refusal_(o.refusal_),
      took_over_(o.took_over_) {
  o.fd_ = o.log_fd_ = o.next_log_fd_ = -1;
  o.path_.clear();
}

StoreLock::~StoreLock() {
  fileio::close(next_log_fd_);
  fileio::close(log_fd_);
  if (fd_ < 0) return;
  // Remove the name before the flock goes, so a newcomer either finds the
  // file still locked or finds no file.
  if (!path_.empty() && same_file(fd_, path_)) (void)fileio::unlink(path_);
  fileio::close(fd_);
}

StoreStatus StoreLock::hold_log() {
  if (log_fd_ >= 0) return {};
  auto log = lock_log(image_path_, refusal_, "");
  if (!log.ok()) return log.error();
  if (*log < 0) return StoreError::io("the write-ahead log " + wal_path(image_path_) + " vanished while the store was opened");
  log_fd_ = *log;
  return {};
}

StoreStatus StoreLock::follow_log(const std::string& temp) {
  fileio::close(next_log_fd_);
  next_log_fd_ = -1;
  auto fd = fileio::open(temp, O_RDONLY | O_NOFOLLOW);
  if (!fd.ok()) return fd.error();
  if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    fileio::close(*fd);
    return StoreError::os(e);
  }
  next_log_fd_ = *fd;
  return {};
}

void StoreLock::log_replaced() {
  if (next_log_fd_ < 0) return;
  // Only once the new log has the name does the old one's lock go.
  if (same_file(next_log_fd_, wal_path(image_path_))) {
    fileio::close(log_fd_);
    log_fd_ = next_log_fd_;
  } else {
    fileio::close(next_log_fd_);
  }
  next_log_fd_ = -1;
}

}  // namespace tovustore::durable
