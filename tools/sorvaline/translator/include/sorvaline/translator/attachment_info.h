// The facts kept about one attachment of a translated message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sorvaline::translator {

struct AttachmentInfo {
  std::string name;   // the attachment name (trimmed file name)
  std::string mime;   // the part's type/subtype, ASCII lower-cased
  std::uint64_t size = 0;  // decoded body length in bytes
  // Content kind from the first bytes: "pe", "elf", "macho", "ole", "zip",
  // "pdf", "script", "html", "text", "rlo" (a direction override in the
  // name), or empty.
  std::string magic;

  // {"magic", "mime", "name", "size"}: a key-sorted object, as stored
  // under "attachment_info".
  nlohmann::json to_json() const;

  bool operator==(const AttachmentInfo&) const = default;
};

// The content kind of a decoded body, without the name check.
std::string content_kind(std::string_view body);

// The kind for a name and body: "rlo" when the name holds U+202E or
// U+202D, else content_kind(body).
std::string attachment_kind(std::string_view name, std::string_view body);

// Attachment lists never hold more entries than this.
inline constexpr std::size_t kMaxAttachments = 8;

}  // namespace sorvaline::translator
