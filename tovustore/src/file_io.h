// Thin wrappers over the system calls the store uses, each asking the fault
// hook first (internal). Errors come back as StoreError::os.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tovustore/fault.h"
#include "tovustore/record_codec.h"
#include "tovustore/store_error.h"

namespace tovustore::durable::fileio {

// open(2) with O_CLOEXEC; creation (O_CREAT) asks the hook as Create.
// Store files hold mail subjects in their plain headers: private by default.
StoreResult<int> open(const std::string& path, int flags, int mode = 0600);
// A temporary for a whole-file replacement: a stale one is removed first,
// then it is created anew (O_EXCL|O_NOFOLLOW, 0600), so a link planted at its
// name is never followed.
StoreResult<int> create_temp(const std::string& path);
// Narrows an existing store file to 0600 when group or others may use it.
void make_private(const std::string& path);
// Writes every byte (retrying short writes and EINTR).
StoreStatus write_all(int fd, const std::string& path, const void* data, std::size_t len);
// write_all of head then tail, in one writev: the tail is never copied.
// Asks the hook once, for both together, as one write.
StoreStatus write_two(int fd, const std::string& path, ByteView head, ByteView tail);
StoreStatus pwrite_all(int fd, const std::string& path, const void* data, std::size_t len,
                       std::uint64_t offset);
StoreStatus sync(int fd, const std::string& path);
// Starts writing `len` bytes at `offset` to the disk without waiting
// (sync_file_range), so that a later sync finds little left to do. Promises
// nothing about durability; asks the hook as Writeback.
StoreStatus start_writeback(int fd, const std::string& path, std::uint64_t offset, std::uint64_t len);
// fdatasync for the log's background sync, asking the hook as SyncAhead.
StoreStatus sync_data(int fd, const std::string& path);
// fsync of a directory, asking the hook as DirSync.
StoreStatus dir_sync(int fd, const std::string& path);
StoreStatus truncate(int fd, const std::string& path, std::uint64_t len);
StoreStatus rename(const std::string& from, const std::string& to);
StoreStatus unlink(const std::string& path);
// Reads exactly len bytes at offset; EOF inside is an error.
StoreStatus pread_exact(int fd, const std::string& path, void* out, std::size_t len,
                        std::uint64_t offset);
// pread_exact's two halves, for a reader that asks for many reads first:
// the hook's answer for a read of len bytes, and the read itself.
StoreStatus ask_read(const std::string& path, std::size_t len);
StoreStatus pread_unasked(int fd, void* out, std::size_t len, std::uint64_t offset);
void close(int fd);

// A read-only shared mapping of the first `len` bytes of a file, unmapped
// with it. Reads copy out of it without a system call; each asks the hook
// first, as pread_exact does. Only a part of a file that is never cut while
// mapped is read through a mapping: the image (replaced by a rename, never
// cut), the sound part of the log an open found, and, for a scan, the
// records this open appended to the log (a cut only takes back a frame
// that failed to be written, past every record; a checkpoint renames a new
// log into place). A mapping may reach past the file's end; nothing there
// is read.
class Mapping {
 public:
  // `whole`: every page is read in at once (one system call instead of a
  // fault per page), for a file that is read front to back right away.
  static StoreResult<Mapping> map(int fd, const std::string& path, std::uint64_t len, bool whole = false);
  Mapping() = default;
  Mapping(Mapping&& o) noexcept;
  Mapping& operator=(Mapping&& o) noexcept;
  ~Mapping();
  // Copies exactly len bytes at offset; a range past the mapping is an error.
  StoreStatus read(void* out, std::size_t len, std::uint64_t offset) const;
  // The same bytes in place, valid while the mapping lives.
  StoreResult<ByteView> view(std::size_t len, std::uint64_t offset) const;
  std::uint64_t size() const { return len_; }
  // The first byte, for a hint to the processor only (no hook asked).
  const std::uint8_t* data() const { return p_; }

 private:
  void unmap();
  const std::uint8_t* p_ = nullptr;
  std::uint64_t len_ = 0;
  std::string path_;
};

StoreError eof_error();

}  // namespace tovustore::durable::fileio
