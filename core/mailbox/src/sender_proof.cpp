/*
 * Signs a JSON object with an Ed25519 key and checks such signatures. Both directions remove the
 * signature field, serialize the rest behind a fixed label, and sign or verify exactly those
 * bytes.
 */
#include "mailbox/sender_proof.h"

#include <nlohmann/json.hpp>

#include "core/crypto/bytes.h"
#include "core/json.h"

namespace mailbox {
namespace {

namespace cc = core::crypto;
using nlohmann::json;

constexpr const char* kSigKey = "mail_sig";

// Object keys are held sorted and dumped without spaces, so signer and verifier build the same
// bytes whatever the layout of the text.
std::string statement(const json& op_without_sig) {
  return std::string(kSenderProofLabel) + op_without_sig.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string sign_sealed_op(const core::crypto::Ed25519Key& sender, std::string_view op) {
  auto j = core::parse_json(op);
  if (!j || !j->is_object()) return std::string(op);
  // A signature already present is dropped, so signing again replaces it.
  j->erase(kSigKey);
  auto sig = cc::ed25519_sign(sender, cc::as_bytes(statement(*j)));
  if (!sig) return std::string(op);
  (*j)[kSigKey] = cc::hex_encode(*sig);
  return j->dump(-1, ' ', false, json::error_handler_t::replace);
}

bool sealed_op_signed_by(std::string_view text, const core::crypto::Key32& sender) {
  auto j = core::parse_json(text);
  if (!j || !j->is_object() || !j->contains(kSigKey) || !(*j)[kSigKey].is_string()) return false;
  auto sig = cc::hex_decode_fixed<64>((*j)[kSigKey].get<std::string>());
  if (!sig) return false;
  j->erase(kSigKey);
  return cc::ed25519_verify_strict(sender, cc::as_bytes(statement(*j)), *sig);
}

}  // namespace mailbox
