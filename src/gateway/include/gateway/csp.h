// The Content-Security-Policy of a page that shows outside HTML (a mail
// message). The general page policy admits inline script; this one admits
// only the gateway's own inline scripts, each named by its SHA-256, so that
// a markup slip of the HTML cleaner still cannot run script with the
// user's token, and it loads no picture unless the user asked for them.
//
// Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gateway {

struct OutsideHtmlPolicy {
  // Texts of the page's own <script> elements, besides the frame's and the
  // two injected ones (which are always admitted).
  std::vector<std::string_view> scripts;
  // Texts of the page's own inline event handlers ("this.form.submit()").
  std::vector<std::string_view> handlers;
  // Pictures from the gateway itself (the image proxy); data: pictures
  // always load.
  bool gateway_images = false;
};

std::string outside_html_csp(const OutsideHtmlPolicy& policy);

// "'sha256-…'" for an inline script or handler text.
std::string script_hash_source(std::string_view text);

}  // namespace gateway
