/*
 * Builds one-line texts for registrations, bindings, listings and ratings, each a label constant
 * followed by its fields joined with "|". Keys and challenges go in as hex, numbers in decimal.
 * Field order, separators and encodings are all part of the result, so changing any of them gives
 * a different text for the same values.
 */
#include "transport/statements.h"

#include "transport/labels.h"

namespace transport {

using core::crypto::as_bytes;
using core::crypto::hex_encode;

std::string registration_statement(const std::string& handle, const core::crypto::Key32& key) {
  return std::string(kRegistrationLabel) + "|" + handle + "|" + hex_encode(key);
}

std::string registration_proof_statement(const std::string& handle, const core::crypto::Key32& key,
                                         core::crypto::ByteView challenge) {
  return std::string(kRegistrationProofLabel) + "|" + handle + "|" + hex_encode(key) + "|" + hex_encode(challenge);
}

// An absent reach and an empty one give the same text. The last "|" is added even then, so the
// result differs from old_binding_statement for equal fields.
std::string binding_statement(const std::string& handle, const std::string& pub, std::uint64_t ts,
                              const std::optional<std::string>& reach) {
  return old_binding_statement(handle, pub, ts) + "|" + reach.value_or("");
}

std::string old_binding_statement(const std::string& handle, const std::string& pub, std::uint64_t ts) {
  return std::string(kPublishLabel) + "|" + handle + "|" + pub + "|" + std::to_string(ts);
}

// Title and summary are free text that may hold "|", so they go in as hex, which cannot: "Hi"
// becomes 4869.
std::string listing_sig(const std::string& coord, const std::string& host, const std::string& title,
                        const std::string& summary, const std::string& sha256, std::uint64_t ts) {
  return std::string(kListingLabel) + "|" + coord + "|" + host + "|" + hex_encode(as_bytes(title)) + "|" +
         hex_encode(as_bytes(summary)) + "|" + sha256 + "|" + std::to_string(ts);
}

std::string rating_statement(const std::string& sha256, std::uint64_t stars, std::uint64_t ts) {
  return std::string(kRatingLabel) + "|" + sha256 + "|" + std::to_string(stars) + "|" + std::to_string(ts);
}

}  // namespace transport
