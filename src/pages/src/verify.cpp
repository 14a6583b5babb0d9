/*
 * Checks a page against the attestation record beside it and shows the outcome at the top of its
 * HTML. verify_page yields a Verdict only after the digest and the Ed25519 signature both hold;
 * otherwise it gives a Refusal with an HTTP status. The Verdict says that the holder of a key
 * signed this page, not whose key it is. That question is left to banner_html, which compares the
 * key with the pinned one, and inject_banner then places the bar in the page.
 */
#include "pages/verify.h"

#include "base/ascii.h"
#include "base/ct_equal.h"
#include "base/debug_form.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/hash.h"
#include "core/util.h"
#include "pages/attest.h"

namespace pages {

namespace cc = core::crypto;

std::variant<Verdict, Refusal> verify_page(const atrest::AtRest& store, tovucoords::Czyx page,
                                           std::string_view page_bytes) {
  auto rec = store.get_record(attestation_seat(page));
  if (!rec) return Refusal{403, "no attestation record beside the page \xE2\x80\x94 unsigned page refused"};
  const std::string body(rec->second.begin(), rec->second.end());
  auto att = parse_attestation(body);
  if (!att.ok()) return Refusal{409, "attestation is not readable: " + att.error()};
  if (att->type != kAttestType)
    return Refusal{409, "attestation has type " + base::debug_quote(att->type) + ", not tovu-page-attest"};
  const std::string digest = cc::sha256_hex(cc::as_bytes(page_bytes));
  if (att->sha256 != digest) return Refusal{409, "the attestation does not cover these bytes"};
  auto key = cc::hex_decode_fixed<32>(att->pubkey);
  if (!key.ok()) return Refusal{409, "attestation pubkey is not 32 bytes of hex"};
  auto sig = cc::hex_decode_fixed<64>(att->sig);
  if (!sig.ok()) return Refusal{409, "attestation signature is not 64 bytes of hex"};
  if (!cc::ed25519_check_point(*key).ok()) return Refusal{409, "attestation pubkey is not a valid Ed25519 key"};
  // The signed text binds digest, coordinate and handle together, so an attestation copied to
  // another seat or given another handle no longer verifies.
  const std::string text = page_message(digest, core::coord_str(page), att->handle);
  if (!cc::ed25519_verify_strict(*key, cc::as_bytes(text), *sig))
    return Refusal{409, "the signer claim is broken \xE2\x80\x94 signature does not verify"};
  Verdict v;
  v.handle = att->handle;
  v.level = att->level == "self" ? "self" : att->level + " (unrecognised level)";
  v.key = *key;
  return v;
}

std::string banner_html(const Verdict& v, const std::optional<cc::Key32>& pinned) {
  // With no pinned key the result is the amber bar, which prints the signing key so the reader can
  // compare it.
  const bool ours = pinned && base::ct_equal(cc::ByteView(*pinned), cc::ByteView(v.key));
  std::string b = ours ? "<div style=\"position:sticky;top:0;z-index:9;background:#101a08;color:#8aff06;padding:10px "
                         "14px;font:14px system-ui,sans-serif;border-bottom:2px solid #3f6b12\">"
                       : "<div style=\"position:sticky;top:0;z-index:9;background:#2a1c05;color:#ffb347;padding:10px "
                         "14px;font:14px system-ui,sans-serif;border-bottom:2px solid #8a5a12\">";
  b += "signed by " + core::html_escape(v.handle) + " (attestation: " + core::html_escape(v.level) + ")";
  if (ours) {
    b += " \xE2\x80\x94 signature verified</div>";
  } else {
    b += " \xE2\x80\x94 the signing key <code style=\"color:inherit;overflow-wrap:anywhere\">" + cc::hex_encode(v.key) + "</code> is not the pinned key of " +
         core::html_escape(v.handle) + "</div>";
  }
  return b;
}

std::string inject_banner(std::string_view page, std::string_view banner) {
  // ASCII lowering keeps every byte in its place, so an offset found in the lowered copy is valid
  // in the page itself. "<BODY class=x>hi" gets the banner between ">" and "hi"; a page without a
  // complete body tag gets "<body>" and the banner put in front.
  const std::string lower = base::ascii_lower(page);
  std::size_t at = lower.find("<body");
  std::size_t close = at == std::string::npos ? std::string::npos : page.find('>', at);
  std::string out;
  out.reserve(page.size() + banner.size() + 6);
  if (close == std::string::npos) {
    out.append("<body>").append(banner).append(page);
  } else {
    out.append(page.substr(0, close + 1)).append(banner).append(page.substr(close + 1));
  }
  return out;
}

}  // namespace pages
