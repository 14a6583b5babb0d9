// Who left a mailbox message. The relay reports a sender name that the
// depositor chose, and a TTX1 envelope itself names nobody, so a sender
// that wants to be recognised signs the operation it seals: the sealed
// JSON object carries "mail_sig", the hex Ed25519 signature over the label
// "tovu-mailbox-sender|" followed by the object's compact JSON (sorted
// keys) without "mail_sig". Receivers that know nothing of it ignore the
// extra key. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "core/crypto/ed25519.h"

namespace mailbox {

inline constexpr std::string_view kSenderProofLabel = "tovu-mailbox-sender|";

// The operation with its proof added; text that is not a JSON object is
// returned unchanged (it cannot carry one).
std::string sign_sealed_op(const core::crypto::Ed25519Key& sender, std::string_view op);

// Whether the opened text carries a proof made with `sender`.
bool sealed_op_signed_by(std::string_view text, const core::crypto::Key32& sender);

}  // namespace mailbox
