// A stored mail message, one record 70.z.y.x (z a folder plane): its
// header kind and the key names of its JSON body, which the sync writes
// for every fetched message and the desktop program writes for its own
// copies, notices and imports and reads everywhere it shows mail.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "atrest/atrest.h"

namespace sorvaline::docs {

inline constexpr const char* kMessageKind = "mail-msg";

namespace msg_key {
inline constexpr const char* kUid = "uid";
inline constexpr const char* kFrom = "from";
inline constexpr const char* kSubject = "subject";
inline constexpr const char* kDate = "date";
inline constexpr const char* kFlags = "flags";
inline constexpr const char* kBytes = "bytes";
inline constexpr const char* kContentType = "content_type";
inline constexpr const char* kHeaders = "headers";
inline constexpr const char* kAttachments = "attachments";
inline constexpr const char* kAttachmentInfo = "attachment_info";
inline constexpr const char* kHtml = "html";
inline constexpr const char* kText = "text";
inline constexpr const char* kSpam = "spam";
inline constexpr const char* kScan = "scan";
// Recipients sit in "headers"; a top-level "to" or "cc" is read when an
// older writer put one there.
inline constexpr const char* kTo = "to";
inline constexpr const char* kCc = "cc";
// The server folder a fetched message came from.
inline constexpr const char* kSrcHost = "src_host";
inline constexpr const char* kSrcUser = "src_user";
inline constexpr const char* kSrcFolder = "src_folder";
inline constexpr const char* kSrcUidValidity = "src_uidvalidity";
inline constexpr const char* kSrcAccount = "src_account";
// Lower-case hex SHA-256 of an imported message's bytes as they were
// before the mbox file quoted them: a second import of the same file
// finds what it already holds.
inline constexpr const char* kRawSha256 = "raw_sha256";
}  // namespace msg_key

// The members of "spam" (the verdict), of a "scan" finding and of an
// "attachment_info" element.
namespace spam_key {
inline constexpr const char* kScore = "score";
inline constexpr const char* kSource = "source";
}  // namespace spam_key
namespace finding_key {
inline constexpr const char* kKind = "kind";
inline constexpr const char* kDetail = "detail";
inline constexpr const char* kWeight = "weight";
}  // namespace finding_key
namespace attachment_key {
inline constexpr const char* kName = "name";
inline constexpr const char* kMagic = "magic";
inline constexpr const char* kMime = "mime";
inline constexpr const char* kSize = "size";
}  // namespace attachment_key

// The seen state is a flag text containing "Seen" (case as written): the
// sync stores the server's \Seen as "Seen", the desktop program writes
// "\Seen".
constexpr bool shows_seen(std::string_view flag) { return flag.find("Seen") != std::string_view::npos; }

// The "uid" of the stored message at `at` (low 32 bits of a non-negative
// integer); nothing when absent, not JSON or without one.
std::optional<std::uint32_t> record_uid(const atrest::AtRest& store, const tovucoords::Czyx& at);

}  // namespace sorvaline::docs
