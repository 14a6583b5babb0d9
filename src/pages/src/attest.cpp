/*
 * Builds the text a page signature covers, converts attestations to and from JSON, and pairs each
 * page seat with the seat of its attestation. A publisher signs the result of page_message, then
 * stores the attestation_json text at attestation_seat of the page. Parsing checks shape only:
 * whether the signature or hash matches the page is left to the caller.
 */
#include "pages/attest.h"

#include <nlohmann/json.hpp>

#include "core/json.h"

namespace pages {

std::string page_message(std::string_view sha256_hex, std::string_view coord, std::string_view handle) {
  std::string t(kPageLabel);
  t.append(sha256_hex).append("\n").append(coord).append("\n").append(handle);
  return t;
}

std::string attestation_json(const Attestation& a) {
  nlohmann::json j;  // sorted keys
  j["handle"] = a.handle;
  j["level"] = a.level;
  j["pubkey"] = a.pubkey;
  j["sha256"] = a.sha256;
  j["sig"] = a.sig;
  j["type"] = a.type;
  return core::compact_json(j);
}

core::Result<Attestation> parse_attestation(std::string_view text) {
  auto j = core::parse_json_strict(text);
  if (!j.ok()) return j.take_error();
  if (!j->is_object()) return core::fail(core::ErrorKind::invalid, "the attestation is not a JSON object");
  Attestation a;
  // Each key points at the member it fills, so one loop does all the checks; keys not listed here
  // are ignored.
  const std::pair<const char*, std::string*> fields[] = {{"type", &a.type},     {"handle", &a.handle},
                                                         {"level", &a.level},   {"sha256", &a.sha256},
                                                         {"pubkey", &a.pubkey}, {"sig", &a.sig}};
  for (const auto& [key, out] : fields) {
    auto it = j->find(key);
    if (it == j->end()) return core::fail(core::ErrorKind::invalid, std::string("missing field `") + key + "`");
    if (!it->is_string())
      return core::fail(core::ErrorKind::invalid, std::string("field `") + key + "` is not a text");
    *out = it->get<std::string>();
  }
  return a;
}

tovucoords::Czyx attestation_seat(tovucoords::Czyx page) {
  // Flipping the lowest bit maps 2 to 3 and 3 back to 2, so the same call also leads from
  // attestation to page.
  page.x ^= 1;
  return page;
}

bool is_page_seat(tovucoords::Czyx at, std::uint8_t page_class) {
  // x runs over 2, 4 up to 254; 0 is excluded, and odd seats belong to attestations.
  return at.c == page_class && at.z == 1 && at.y == 1 && at.x >= 2 && at.x % 2 == 0;
}

}  // namespace pages
