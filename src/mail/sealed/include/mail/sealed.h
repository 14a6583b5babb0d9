// The sealed relay's pure half: reading a sealed block out of a message
// body, opening it with an account's keys, and reading the sealing
// service's answer. It needs only the crypto helpers, so that what tests
// these on any input (the fuzz target) links none of the mail stack.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/result.h"

namespace relay {

// The 20-byte HKDF info label of the sealing scheme; the service uses the
// same one.
inline constexpr std::string_view kSealLabel = "TOVU-SEALED-RELAY-v1";

// Whether an answer of the service says success: a JSON object whose "ok"
// is the boolean true.
bool confirms(std::string_view answer);

std::optional<core::crypto::Key32> hex_bytes(std::string_view text);
std::optional<core::crypto::Bytes> payload(std::string_view body);
// Errors: "no sealed payload", "sealed payload is too short", "bad private
// key", "bad public key", "key derivation", "this key does not open the
// message", "the sealed body is not text".
core::Result<std::string> decrypt(std::string_view pub_hex, std::string_view priv_hex, std::string_view body);

}  // namespace relay
