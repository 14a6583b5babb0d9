// The fixed labels of the peer protocol. Every peer must use exactly these
// bytes: they are mixed into the handshake signatures and the key schedule,
// so a peer with other labels fails every handshake.
#pragma once

#include <string_view>

namespace transport {

// Signed by the client in front of its hello fields (24 bytes, ends in LF).
inline constexpr std::string_view kHelloLabel = "tovu-zedazur hello c v0\n";
// Signed by the server in front of its reply fields (24 bytes, ends in LF).
inline constexpr std::string_view kReplyLabel = "tovu-zedazur hello s v0\n";
// HKDF info of the session key schedule (17 bytes).
inline constexpr std::string_view kKeyScheduleLabel = "tovu-zedazur ttp0";

static_assert(kHelloLabel.size() == 24 && kHelloLabel.back() == '\n');
static_assert(kReplyLabel.size() == 24 && kReplyLabel.back() == '\n');
static_assert(kHelloLabel != kReplyLabel);
static_assert(kKeyScheduleLabel.size() == 17);

}  // namespace transport

namespace transport {

// The relay's signed statements start with these (fields follow, joined by
// "|"). Relays and clients must agree on them byte for byte.
inline constexpr std::string_view kRegistrationLabel = "tovu-register";  // 13 bytes
// Signed over the relay's fresh challenge, so a recorded registration is
// worth nothing on a later connection.
inline constexpr std::string_view kRegistrationProofLabel = "tovu-register-proof";  // 19 bytes
inline constexpr std::string_view kPublishLabel = "tovu-publish";        // 12 bytes
inline constexpr std::string_view kListingLabel = "tovu-listing";        // 12 bytes
inline constexpr std::string_view kRatingLabel = "tovu-rate";            // 9 bytes

static_assert(kRegistrationLabel.size() == 13);
static_assert(kRegistrationProofLabel.size() == 19);
static_assert(kPublishLabel.size() == 12);
static_assert(kListingLabel.size() == 12);
static_assert(kRatingLabel.size() == 9);

}  // namespace transport
