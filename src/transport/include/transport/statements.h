// The texts relay clients sign and the relay checks: a label and fields
// joined by "|", no line end. Texts are used as given (not trimmed or
// folded). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/crypto/bytes.h"

namespace transport {

// label | handle | the key as 64 lower-case hex characters
std::string registration_statement(const std::string& handle, const core::crypto::Key32& key);
// proof label | handle | the key as 64 lower-case hex | the relay's
// challenge as 64 lower-case hex
std::string registration_proof_statement(const std::string& handle, const core::crypto::Key32& key,
                                         core::crypto::ByteView challenge);
// label | handle | pub | ts | reach (empty when none, so it ends with "|")
std::string binding_statement(const std::string& handle, const std::string& pub, std::uint64_t ts,
                              const std::optional<std::string>& reach);
// label | handle | pub | ts: the older form, still accepted by the relay.
std::string old_binding_statement(const std::string& handle, const std::string& pub, std::uint64_t ts);
// label | coord | host | hex(title) | hex(summary) | sha256 | ts
std::string listing_sig(const std::string& coord, const std::string& host, const std::string& title,
                        const std::string& summary, const std::string& sha256, std::uint64_t ts);
// label | sha256 | stars | ts
std::string rating_statement(const std::string& sha256, std::uint64_t stars, std::uint64_t ts);

}  // namespace transport
