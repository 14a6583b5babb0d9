/*
 * Builds a Content-Security-Policy that admits inline scripts by hash: the frame's theme script,
 * the two injected page scripts and those the caller lists. A hash covers exact bytes, so the text
 * hashed here must equal the text between the tags in the page.
 */
#include "gateway/csp.h"

#include "core/crypto/bytes.h"
#include "core/crypto/hash.h"
#include "gateway/frame.h"
#include "gateway/respond.h"

namespace gateway {
namespace {

// The text between the first "<script ...>" and its "</script>".
std::string_view script_text(std::string_view block) {
  auto open = block.find("<script");
  if (open == std::string_view::npos) return {};
  auto start = block.find('>', open);
  auto end = block.find("</script>", start);
  if (start == std::string_view::npos || end == std::string_view::npos) return {};
  // For "<script>a()</script>", start is 7 and end is 11, so the 3 characters from position 8 are
  // returned: "a()".
  return block.substr(start + 1, end - start - 1);
}

}  // namespace

std::string script_hash_source(std::string_view text) {
  auto digest = core::crypto::sha256(core::crypto::as_bytes(text));
  return "'sha256-" + core::crypto::base64_encode(digest) + "'";
}

std::string outside_html_csp(const OutsideHtmlPolicy& policy) {
  std::string csp = "default-src 'none'; script-src";
  for (std::string_view s : {theme_script(), script_text(ring_block()), script_text(unread_poll_block())}) {
    csp += ' ';
    csp += script_hash_source(s);
  }
  for (std::string_view s : policy.scripts) {
    csp += ' ';
    csp += script_hash_source(s);
  }
  if (!policy.handlers.empty()) {
    // Hashes apply to inline event handlers only beside this keyword, so it is added just when
    // there are some.
    csp += " 'unsafe-hashes'";
    for (std::string_view h : policy.handlers) {
      csp += ' ';
      csp += script_hash_source(h);
    }
  }
  csp += "; style-src 'unsafe-inline'; img-src data:";
  if (policy.gateway_images) csp += " 'self'";
  csp += "; connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
  return csp;
}

}  // namespace gateway
