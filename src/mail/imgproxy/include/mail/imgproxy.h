// The remote-image proxy of the mail reader: GET /mail/img?u=URL fetches
// one picture the user asked to see, in this process, and answers its
// bytes from the gateway, so the web view itself never contacts a sender's
// server.
//
// The fetch reaches only public addresses (the checked address is pinned
// for the connection), follows no redirect, takes at most 1 MiB and 12 s,
// keeps nothing on disk, and accepts only PNG, JPEG, GIF and WebP by their
// first bytes; SVG, which can carry script, is refused. Every answer is
// sandboxed and not sniffed. Stateless apart from the policy; any number
// of request threads may fetch at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/http/fetch.h"
#include "gateway/gateway.h"
#include "shell/module.h"

namespace mail {

// The module's state: the fetch policy. Tests swap the resolver or allow
// loopback servers; the program keeps the defaults (public only).
struct ImgProxyState {
  core::http::Policy policy = image_policy();
  static core::http::Policy image_policy();
};

struct Image {
  std::string bytes;
  std::string media_type;
};

// The picture kind told by the first bytes: "image/png", "image/jpeg",
// "image/gif", "image/webp"; nothing for anything else (SVG included).
std::optional<std::string> sniff_image(std::string_view bytes);

// One picture from `url` under `policy`: a 2xx answer of 16 to 1,048,576
// bytes whose first bytes are a picture; nothing on any failure.
std::optional<Image> fetch_image(const std::string& url, const core::http::Policy& policy);

// GET /mail/img.
void register_imgproxy_routes(gateway::Routes& routes);

shell::Module imgproxy_module();

}  // namespace mail
