// Checking a stored page against the attestation beside it, the banner
// the page view shows above it, and the banner's placement.
//
// The signature proves only that some key signed these bytes for a
// handle; whether that key is the handle's is what the pinned key says.
// So the banner says "signature verified" only when the signing key is the
// handle's pinned key (our own key, for our own handle), and otherwise
// names the key and says it is not the pinned one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "atrest/atrest.h"
#include "core/crypto/bytes.h"

namespace pages {

struct Verdict {
  std::string handle;  // the attestation's "handle"
  std::string level;   // "self", or "{level} (unrecognised level)"
  core::crypto::Key32 key{};  // the key that signed
};

struct Refusal {
  std::uint16_t status = 409;  // 403 unsigned, 409 any other failed check
  std::string message;
};

// The eight checks in order; the caller holds the store lock.
std::variant<Verdict, Refusal> verify_page(const atrest::AtRest& store, tovucoords::Czyx page,
                                           std::string_view page_bytes);

// The banner for a verdict. `pinned` is the key this program holds for the
// verdict's handle, when it holds one.
std::string banner_html(const Verdict& v, const std::optional<core::crypto::Key32>& pinned);

// The page with the banner right after its opening body tag, or
// "<body>" + banner + page when there is none.
std::string inject_banner(std::string_view page, std::string_view banner);

}  // namespace pages
