/*
 * Works out names next to a store's image, reads exact byte ranges, and keeps the small files that
 * tell how a run ended or recovered. Only read_at reports a failure to its caller; the directory
 * sync and the two writers return nothing and give up quietly, so no caller can rely on their
 * having worked.
 */
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "file_io.h"
#include "tovustore/store_files.h"

namespace tovustore::durable {

std::string with_extension(const std::string& path, std::string_view ext) {
  std::size_t slash = path.rfind('/');
  std::size_t name_at = slash == std::string::npos ? 0 : slash + 1;
  std::size_t dot = path.rfind('.');
  std::string out;
  // A dot counts only inside the last path component: "a.b/store" has its dot before the slash and
  // gains a new extension, while "a/store.old" has "old" replaced.
  if (dot != std::string::npos && dot >= name_at)
    out = path.substr(0, dot + 1);
  else
    out = path + ".";
  out.append(ext);
  return out;
}

std::optional<std::string> parent_dir(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // For a file directly under the root, cutting at the slash would leave an empty string.
  if (slash == 0) return std::string("/");
  return path.substr(0, slash);
}

StoreResult<Bytes> read_at(int fd, std::uint64_t offset, std::uint32_t len, const std::string& path) {
  Bytes out(len);
  STORE_TRY(fileio::pread_exact(fd, path, out.data(), len, offset));
  return out;
}

void sync_dir(const std::optional<std::string>& dir) {
  if (!dir) return;
  auto fd = fileio::open(*dir, O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return;
  (void)fileio::dir_sync(*fd, *dir);
  fileio::close(*fd);
}

void write_clean_marker(const std::string& image_path, std::uint64_t last_seq) {
  std::string path = clean_marker(image_path);
  // An older marker is cut to nothing first, so a shorter number leaves no digits of a longer one
  // behind.
  auto fd = fileio::open(path, O_WRONLY | O_CREAT | O_TRUNC);
  if (!fd.ok()) return;
  std::string text = std::to_string(last_seq);
  (void)fileio::write_all(*fd, path, text.data(), text.size());
  fileio::close(*fd);
}

std::string recovery_line(std::uint64_t epoch, std::uint64_t checkpoint_seq,
                          std::uint64_t frames_replayed, std::optional<std::uint64_t> torn_tail_at,
                          std::uint64_t wal_bytes) {
  std::string torn = torn_tail_at ? "Some(" + std::to_string(*torn_tail_at) + ")" : "None";
  return "epoch=" + std::to_string(epoch) + " recovered: checkpoint_seq=" +
         std::to_string(checkpoint_seq) + " frames_replayed=" + std::to_string(frames_replayed) +
         " torn_tail_at=" + torn + " wal_bytes=" + std::to_string(wal_bytes) + "\n";
}

void append_recovery_line(const std::string& image_path, const std::string& line) {
  std::string path = recovery_log_path(image_path);
  auto fd = fileio::open(path, O_WRONLY | O_CREAT | O_APPEND);
  if (!fd.ok()) return;
  // Synced only when the whole line was written; a failed sync is dropped too.
  if (fileio::write_all(*fd, path, line.data(), line.size()).ok()) (void)fileio::sync(*fd, path);
  fileio::close(*fd);
}

}  // namespace tovustore::durable
