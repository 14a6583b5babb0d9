// The signed statement stored beside a published page (the attestation),
// the text its signature covers, and the seats of pages on the page plane.
//
// A page sits at c.1.1.x with x even, its attestation at c.1.1.x+1, so the
// attestation of any page is at the page's coordinate with the lowest bit
// of x flipped. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/crypto/ed25519.h"
#include "core/result.h"
#include "tovucoords/czyx.h"

namespace pages {

// Opens the signing text; signers and verifiers must use exactly these
// bytes (12 printable characters and a line feed).
inline constexpr std::string_view kPageLabel = "tovu-page-v1\n";
static_assert(kPageLabel.size() == 13);

inline constexpr const char* kAttestType = "tovu-page-attest";

struct Attestation {
  std::string type, handle, level, sha256, pubkey, sig;
};

// The label line, the digest, the coordinate and the handle, each but the
// last followed by a line feed.
std::string page_message(std::string_view sha256_hex, std::string_view coord, std::string_view handle);

// The attestation as stored: compact JSON, keys in ascending order.
std::string attestation_json(const Attestation& a);
// All six text fields required, unknown keys ignored; a repeated key or a
// value of another type rejects the object with the reader's error.
core::Result<Attestation> parse_attestation(std::string_view text);

// The attestation beside the page (x with its lowest bit flipped).
tovucoords::Czyx attestation_seat(tovucoords::Czyx page);
// Whether `at` is a page seat of the page plane `page_class`.
bool is_page_seat(tovucoords::Czyx at, std::uint8_t page_class);

}  // namespace pages
