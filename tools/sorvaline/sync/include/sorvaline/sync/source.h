// Where a stored message came from: the server folder itself (server host,
// login name, folder name and UIDVALIDITY) and the message's uid in it.
// This identity does not change when an accounts document appears or an
// account is renamed, so a later run, under any account label, recognises
// the records an earlier run wrote from the same server folder.
//
// A record without these keys (imported by hand, made by the desktop
// program, or written by an older engine) is a local record: no server
// message is ever matched to it, and fetch and sweep leave it alone.
//
// Plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sorvaline::sync {

// Keys the sync adds to each message record it writes, beside the common
// ones. "src_account" is the label of the account the run was given; it is
// kept for readers but never used to match.
inline constexpr const char* kSrcHostKey = "src_host";
inline constexpr const char* kSrcUserKey = "src_user";
inline constexpr const char* kSrcFolderKey = "src_folder";
inline constexpr const char* kSrcUidValidityKey = "src_uidvalidity";
inline constexpr const char* kSrcAccountKey = "src_account";

// One server folder.
struct SourceFolder {
  std::string host;    // normal_host form
  std::string user;    // login name as given
  std::string folder;  // name as the server lists it
  std::optional<uint32_t> uidvalidity;

  // Same server folder, whatever its UIDVALIDITY.
  bool same_folder(const SourceFolder& o) const {
    return host == o.host && user == o.user && folder == o.folder;
  }
  // Same folder and the same UIDVALIDITY, so its uids name the same messages.
  // A record written when the server announced none matches any.
  bool same_uids(const SourceFolder& o) const {
    return same_folder(o) && (!uidvalidity || !o.uidvalidity || *uidvalidity == *o.uidvalidity);
  }
  // One text per server folder (no UIDVALIDITY), for maps and training keys.
  std::string key() const;
  bool operator==(const SourceFolder&) const = default;
};

// Host names compare without ASCII case and without a trailing dot.
std::string normal_host(std::string_view host);

// The source keys of a record body: nothing when it lacks "src_host",
// "src_user" or "src_folder" (a local record, or one written before records
// named their server).
std::optional<SourceFolder> source_of(const nlohmann::json& body);

// Adds the source keys (and the account label) to a record body.
void put_source(nlohmann::json& body, const SourceFolder& src, const std::string& account);

}  // namespace sorvaline::sync
