#include <string_view>

#include "mail/imgproxy.h"

namespace mail {
namespace {

constexpr std::size_t kMinImage = 16;
constexpr std::size_t kMaxImage = 1048576;

bool starts(std::string_view s, std::string_view prefix, std::size_t at = 0) {
  return s.size() >= at + prefix.size() && s.substr(at, prefix.size()) == prefix;
}

}  // namespace

core::http::Policy ImgProxyState::image_policy() {
  core::http::Policy p;
  p.https_only = false;  // pictures in mail are still often plain http
  p.allow_loopback = false;
  p.max_body = kMaxImage;
  p.time_limit = std::chrono::seconds(12);
  p.user_agent = "TOVU Zedazur/0.1 (mail reader)";
  return p;
}

std::optional<std::string> sniff_image(std::string_view b) {
  if (starts(b, "\x89PNG")) return "image/png";
  if (starts(b, "\xFF\xD8")) return "image/jpeg";
  if (starts(b, "GIF8")) return "image/gif";
  if (starts(b, "RIFF") && starts(b, "WEBP", 8)) return "image/webp";
  // SVG ("<svg", "<?xml") is a document that can run script when opened
  // on its own; it is not served.
  return std::nullopt;
}

std::optional<Image> fetch_image(const std::string& url, const core::http::Policy& policy) {
  core::http::Policy p = policy;
  if (p.max_body > kMaxImage) p.max_body = kMaxImage;
  auto answer = core::http::fetch(url, p);
  if (!answer.ok() || answer->status < 200 || answer->status > 299) return std::nullopt;
  if (answer->body.size() < kMinImage || answer->body.size() > kMaxImage) return std::nullopt;
  auto type = sniff_image(answer->body);
  if (!type) return std::nullopt;
  return Image{std::move(answer->body), *type};
}

}  // namespace mail
