/*
 * Describes which server folder a record came from and moves that description in and out of the
 * record's JSON. put_source writes the members and source_of reads them back, so both must agree
 * on keys and types. Hosts are compared as plain strings elsewhere, which is why normal_host
 * lowercases them and drops trailing dots.
 */
#include "sorvaline/sync/source.h"

#include "base/ascii.h"

namespace sorvaline::sync {

std::string normal_host(std::string_view host) {
  std::string out = base::ascii_lower(host);
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// The UIDVALIDITY and account are left out, so sources differing only in those share a key.
std::string SourceFolder::key() const {
  // Lengths in front keep "a@b" + "c" apart from "a" + "b@c".
  return std::to_string(user.size()) + ":" + user + "@" + host + "/" + folder;
}

std::optional<SourceFolder> source_of(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  auto text = [&](const char* k) -> const std::string* {
    auto it = body.find(k);
    return it != body.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string *host = text(kSrcHostKey), *user = text(kSrcUserKey), *folder = text(kSrcFolderKey);
  if (!host || !user || !folder) return std::nullopt;
  SourceFolder s{normal_host(*host), *user, *folder, std::nullopt, {}};
  // A negative, non-integer or over 32-bit value leaves uidvalidity unset but keeps the source;
  // settle_earlier then adopts no such record.
  if (auto it = body.find(kSrcUidValidityKey); it != body.end() && it->is_number_unsigned() &&
                                              it->get<uint64_t>() <= UINT32_MAX)
    s.uidvalidity = static_cast<uint32_t>(it->get<uint64_t>());
  if (const std::string* a = text(kSrcAccountKey)) s.account = *a;
  return s;
}

void put_source(nlohmann::json& body, const SourceFolder& src, const std::string& account) {
  body[kSrcHostKey] = src.host;
  body[kSrcUserKey] = src.user;
  body[kSrcFolderKey] = src.folder;
  if (src.uidvalidity) body[kSrcUidValidityKey] = *src.uidvalidity;
  body[kSrcAccountKey] = account;
}

std::string sign_in_text(const SourceFolder& src) { return src.user + " on " + src.host; }

}  // namespace sorvaline::sync
