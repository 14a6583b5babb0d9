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

#include "sorvaline/stored_message.h"

namespace sorvaline::sync {

// Keys the sync adds to each message record it writes, beside the common
// ones. "src_account" is the id of the account the run was given: it
// never matches a server message to a record by itself, but it tells a
// record the account wrote under an earlier sign-in (another host or login
// name), which a run under the new one checks against the server.
inline constexpr const char* kSrcHostKey = docs::msg_key::kSrcHost;
inline constexpr const char* kSrcUserKey = docs::msg_key::kSrcUser;
inline constexpr const char* kSrcFolderKey = docs::msg_key::kSrcFolder;
inline constexpr const char* kSrcUidValidityKey = docs::msg_key::kSrcUidValidity;
inline constexpr const char* kSrcAccountKey = docs::msg_key::kSrcAccount;

// One server folder.
struct SourceFolder {
  std::string host;    // normal_host form
  std::string user;    // login name as given
  std::string folder;  // name as the server lists it
  std::optional<uint32_t> uidvalidity;
  std::string account{};  // "src_account": the account it was synced for ("" for none)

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

// Adds the source keys to a record body ("src_account" from `account`).
void put_source(nlohmann::json& body, const SourceFolder& src, const std::string& account);

// "bob on imap.example.org": a sign-in as the lines name it.
std::string sign_in_text(const SourceFolder& src);

}  // namespace sorvaline::sync
