/*
 * Reads and writes small whole files sealed under the sidecar label, sorting what is found by look
 * first and by key second.
 */
#include "atrest/sidecar.h"

#include <iostream>

#include "core/fs.h"

namespace atrest {

SideFile read_side_file(const Key& key, const std::string& path) {
  SideFile out;
  auto bytes = core::read_file_if_exists(path);
  if (!bytes) {
    out.state = SideFileState::failed;
    out.error = bytes.error();
    return out;
  }
  // No file: the default state already says missing.
  if (!bytes->has_value()) return out;
  const std::string& raw = **bytes;
  if (!looks_sealed(view(raw))) {
    out.state = SideFileState::plain;
    out.text = raw;
    return out;
  }
  if (auto plain = open_sidecar(key, view(raw))) {
    out.state = SideFileState::opened;
    out.text = to_string(*plain);
    return out;
  }
  // The text stays empty, so sealed bytes are not mistaken for content.
  out.state = SideFileState::unopened;
  return out;
}

core::Status write_side_file(const Key& key, const std::string& path, std::string_view text) {
  auto sealed = seal_sidecar(key, view(text));
  // A sealing failure returns before the file is touched.
  if (!sealed) return sealed.take_error();
  return core::write_file_atomic(path, to_string(*sealed), 0600);
}

core::Result<std::string> set_aside_unreadable(const std::string& path,
                                               const std::string& reason) {
  // The move comes first because the message names the new path; if it fails, nothing is printed.
  auto moved = core::move_aside(path, "unreadable");
  if (!moved) return moved.take_error();
  std::cerr << "tovu-contact: " << path << " cannot be read (" << reason << "); kept as "
            << *moved << "\n";
  return moved;
}

}  // namespace atrest
