// A seam in the store's file layer for tests: every file operation that
// changes state (create, write, sync, truncate, rename, unlink, the start
// of a log's writeback, its background sync) and every record read asks the
// hook first. A hook can fail the operation with an
// errno, cut a write short (optionally writing zero bytes instead of data,
// as a file system can leave after power loss) or end the process right
// after the operation, which lets a crash test stop a writer between any
// two steps, e.g. between a checkpoint's image rename and its log reset.
//
// The hook is process-wide and not synchronised: set it before the store is
// used and only in tests. No hook means every operation runs normally. A
// long log's background sync (SyncAhead) asks it from the log's own thread,
// so a hook that counts or fails those keeps its state in atomics.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tovustore::durable {

enum class FileOp { Create, Write, Sync, Truncate, Rename, DirSync, Unlink, Read, Writeback, SyncAhead };

struct FaultAction {
  int fail_errno = 0;                          // not 0: the operation fails with it
  std::size_t write_only = std::size_t(-1);    // Write: write at most this many bytes
  bool zero_fill = false;                      // Write: write zeros instead of the data
  bool exit_after = false;                     // _exit(kFaultExitCode) after the operation
};

inline constexpr int kFaultExitCode = 86;

// op, the path it touches, and the byte count for writes and reads.
using FaultHook = std::function<FaultAction(FileOp op, const std::string& path, std::size_t len)>;

void set_fault_hook(FaultHook hook);

// Whether the store reads batches of records with one positioned read
// each, as it does where the kernel refuses io_uring (tests set it to run
// that path; false restores the default).
void set_plain_batch_reads(bool plain);

// Whether a scan sees the long records written since open in a mapping of
// the log (true, the default) or reads them in batches as above; tests set
// false to run the reading path.
void set_scan_maps_log(bool maps);

// How far the log grows between the side indexes an open store writes so
// that a crash replays no more than that (16 MiB); tests set it lower, 0
// restores it.
void set_index_every(std::uint64_t bytes);

}  // namespace tovustore::durable
