#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ascii.h"
#include "base/decimal.h"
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

StoreStatus write_pid(int fd, const std::string& path) {
  std::string pid = std::to_string(::getpid());
  STORE_TRY(fileio::truncate(fd, path, 0));
  return fileio::pwrite_all(fd, path, pid.data(), pid.size(), 0);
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
    auto fd = fileio::open(path, O_RDWR | O_CREAT | O_EXCL);
    if (!fd.ok()) {
      int err = 0;
      {
        auto again = fileio::open(path, O_RDWR);
        if (again.ok()) {
          fd = again;
          created = false;
        } else {
          err = errno;
        }
      }
      if (!fd.ok()) {
        if (err == ENOENT) continue;  // removed meanwhile: try to create it again
        return fd.error();
      }
    }
    // The flock, not the pid, says whether an owner is alive: the kernel
    // drops it when the owner's process ends, whatever happens to the pid.
    if (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
      int e = errno;
      std::string text = read_text(*fd);
      fileio::close(*fd);
      if (e != EWOULDBLOCK && e != EINTR) return StoreError::os(e);
      std::uint32_t pid = parse_pid(text).value_or(0);
      return StoreError{refusal,
                        "store " + image_path + " is held by process " + std::to_string(pid) +
                            "; one writer per store",
                        core::ErrorKind::busy};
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

StoreLock::StoreLock(StoreLock&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_), took_over_(o.took_over_) {
  o.fd_ = -1;
  o.path_.clear();
}

StoreLock::~StoreLock() {
  if (fd_ < 0) return;
  // Remove the name before the flock goes, so a newcomer either finds the
  // file still locked or finds no file.
  if (!path_.empty() && same_file(fd_, path_)) (void)fileio::unlink(path_);
  fileio::close(fd_);
}

}  // namespace tovustore::durable
