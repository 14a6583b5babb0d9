#include "sorvaline/translator/parts.h"

#include "charset.h"
#include "text_util.h"
#include "walkers.h"

namespace sorvaline::translator {

core::Result<std::vector<FetchedPart>> collect_parts(std::string_view raw) {
  auto msg = mime::parse(raw);
  if (!msg) return core::fail("the message is not MIME");
  std::vector<FetchedPart> parts;
  for_each_part(msg.top(), [&](GMimeObject* part) {
    // Only leaves are collected; a container stands for its sub-parts.
    if (GMIME_IS_MULTIPART(part)) return true;
    std::optional<std::string> name = mime::disposition_param(part, "filename");
    if (!name) name = mime::content_type_param(part, "name");
    const std::string type = mime::mime_type(part);
    const bool named = name && !text::trim_ws(*name).empty();
    if (!named) {
      // A blank file name still yields an image that names itself in its
      // Content-Type (inline pictures are often sent that way).
      name = mime::content_type_param(part, "name");
      if (!name || !text::starts_with_ci(type, "image/")) return false;
    }
    auto body = mime::body_bytes(part);
    parts.push_back(FetchedPart{std::move(*name), type, body ? std::move(*body) : std::string()});
    return false;
  });
  return parts;
}

std::string decode_subject(std::string_view raw) {
  mime::ensure_ready();
  charset::keep_loaded_for(raw);
  // Join folded lines the way a header parser does: a line break followed
  // by white space is dropped, the white space kept.
  std::string joined;
  joined.reserve(raw.size());
  for (char c : raw) {
    if (c == '\r' || c == '\n') continue;
    if (c == '\0') {
      joined.append("\xEF\xBF\xBD");
      continue;
    }
    joined.push_back(c);
  }
  mime::GText decoded(g_mime_utils_header_decode_text(mime::options(), joined.c_str()));
  if (!decoded) return text::utf8_lossy(joined);
  return text::utf8_lossy(decoded.get());
}

}  // namespace sorvaline::translator
