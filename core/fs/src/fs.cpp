/*
 * Writes, reads, moves aside and prepares files and folders with POSIX calls, reporting failures
 * as sentences that name the path. A write goes to a temporary beside the target, then fsync,
 * close, rename and a sync of the folder, in that order. Write, fsync and rename go through one
 * process-wide table that tests can swap. Reading has a single implementation; read_file only
 * turns absence into an error.
 */
#include "core/fs.h"

#include "base/os_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <ctime>

namespace core {
namespace {

// Takes the error number as an argument because callers may close or unlink first, and those calls
// can overwrite errno.
std::string sys_error(const std::string& what, const std::string& path, int err) {
  return what + " " + path + ": " + base::os_error_text(err);
}

// "/a/b" gives "/a", "/f" gives "/" rather than an empty string, and a bare "f" gives ".", so the
// result can be opened as a directory.
std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Directory sync makes the rename itself durable; a file system that cannot
// sync directories (some network mounts) is not an error worth failing for.
void sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fs_calls().fsync(fd);
  ::close(fd);
}

// The process id separates programs and the atomic counter separates calls within one, as in
// "/d/f.tmp-4321-0". Staying beside the target keeps the later rename within one directory.
std::string temp_name(const std::string& path) {
  static std::atomic<unsigned long> counter{0};
  return path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

// write() may take only part of the buffer: with 10 bytes and a return of 6, p moves on by 6 and 4
// are left for the next round. Empty input makes no call and succeeds.
Status write_all(int fd, std::string_view bytes, const std::string& tmp) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = fs_calls().write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sys_error("writing", tmp, errno));
    }
    // Without this, a call that keeps returning 0 would loop forever.
    if (n == 0) return fail("writing " + tmp + ": no progress");
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ok();
}

}  // namespace

FsCalls default_fs_calls() { return FsCalls{::write, ::fsync, ::rename}; }

// Hands out a reference, so assigning to it changes the calls for the whole process. Nothing locks
// the table; swap it only while no other thread uses it.
FsCalls& fs_calls() {
  static FsCalls calls = default_fs_calls();
  return calls;
}

Status write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string tmp;
  int fd = -1;
  // A crash of an earlier process with the same id can leave a temporary
  // of the same name behind; step past it rather than fail.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = temp_name(path);
    // O_EXCL refuses a name that exists, so the bytes never land in another file. Only EEXIST
    // earns a new name; a missing folder, say, ends the loop at once.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fail(sys_error("creating", tmp, errno));
  // The message argument is built before this body runs, so its errno is still that of the failed
  // step and not of close or unlink.
  auto abandon = [&](std::string text) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(text));
  };
  // open() applied the umask; the caller asked for this exact mode.
  if (::fchmod(fd, mode) != 0) return abandon(sys_error("setting mode of", tmp, errno));
  if (auto st = write_all(fd, bytes, tmp); !st) return abandon(st.error());
  if (fs_calls().fsync(fd) != 0) return abandon(sys_error("syncing", tmp, errno));
  // Not sent through abandon, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(sys_error("closing", tmp, err));
  }
  if (fs_calls().rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(sys_error("renaming over", path, err));
  }
  sync_dir(dir_of(path));
  return ok();
}

Result<std::optional<std::string>> read_file_if_exists(const std::string& path,
                                                       std::uint64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(sys_error("opening", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return fail(sys_error("reading", path, err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail("reading " + path + ": is a directory");
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return fail("reading " + path + ": file is larger than " + std::to_string(max_bytes) +
                " bytes");
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(sys_error("reading", path, err));
    }
    if (n == 0) break;
    // The size from fstat may be out of date, or 0 for some special files, so the limit is checked
    // again against the bytes really read.
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return fail("reading " + path + ": file is larger than " + std::to_string(max_bytes) +
                  " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

Result<std::string> read_file(const std::string& path, std::uint64_t max_bytes) {
  auto r = read_file_if_exists(path, max_bytes);
  if (!r) return r.take_error();
  if (!r->has_value()) return fail("opening " + path + ": " + base::os_error_text(ENOENT));
  return std::move(**r);
}

Result<std::string> move_aside(const std::string& path, const std::string& tag) {
  const std::string base =
      path + "." + tag + "-" + std::to_string(static_cast<long long>(::time(nullptr)));
  for (int i = 0; i < 1000; ++i) {
    // Tries "f.tag-1700000000" first, then the same with "-1" up to "-999".
    std::string target = i == 0 ? base : base + "-" + std::to_string(i);
    // Never replace an earlier aside copy: the point is to lose nothing.
    int rc = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {
      // File systems without no-replace renames: check, then rename.
      if (::access(target.c_str(), F_OK) == 0) continue;
      rc = ::rename(path.c_str(), target.c_str());
    }
    if (rc == 0) {
      sync_dir(dir_of(path));
      return target;
    }
    if (errno != EEXIST) return fail(sys_error("moving aside", path, errno));
  }
  return fail("moving aside " + path + ": too many earlier copies");
}

Result<std::string> ensure_private_dir(const std::string& dir) {
  // Cuts the path at each slash and at its end: "/a/b" makes "/a" at pos 2 and "/a/b" at pos 4.
  // Starting at 1 skips a leading slash. A part that exists is accepted as it is.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(ErrorKind::io, "creating " + part + ": " + base::os_error(errno));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fail(ErrorKind::io, "creating " + dir + ": " + base::os_error(errno));
  if (!S_ISDIR(st.st_mode)) return fail(ErrorKind::invalid, "creating " + dir + ": not a directory");
  if (st.st_uid != ::geteuid())
    return fail(ErrorKind::denied, "the data folder " + dir + " belongs to another user (uid " +
                                       std::to_string(st.st_uid) + "); refusing to use it");
  // 0750 & 077 is 050, so group access alone counts as open; 0700 gives 0 and returns the empty
  // note.
  if ((st.st_mode & 077) == 0) return std::string();
  if (::chmod(dir.c_str(), 0700) != 0)
    return fail(ErrorKind::io, "narrowing " + dir + " to 0700: " + base::os_error(errno));
  char was[8];
  std::snprintf(was, sizeof was, "%04o", unsigned(st.st_mode & 07777));
  return "the data folder " + dir + " was open to other users (" + was + "); narrowed to 0700";
}

}  // namespace core
