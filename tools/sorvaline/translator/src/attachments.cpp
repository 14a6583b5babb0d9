/*
 * Turns the MIME parts of a message into attachment names and facts. One shared walk feeds two
 * collectors, which both take the name from attachment_name, skip a name already listed and stop
 * adding at kMaxAttachments. Started with empty lists on the same tree, they therefore give the
 * same attachments in the same order. The content kind is judged from the name and the first
 * kKindSample bytes of the body.
 */
#include <algorithm>

#include "sorvaline/stored_message.h"
#include "text_util.h"
#include "walkers.h"

namespace sorvaline::translator {
namespace {

// content_kind reads no further than this.
constexpr std::size_t kKindSample = 512;

bool begins(std::string_view body, std::initializer_list<unsigned char> sig) {
  if (body.size() < sig.size()) return false;
  std::size_t i = 0;
  // Compared as unsigned: where plain char is signed, a byte such as 0xCA would be negative and
  // never match.
  for (unsigned char b : sig)
    if (static_cast<unsigned char>(body[i++]) != b) return false;
  return true;
}

bool is_text_sample(std::string_view sample) {
  if (sample.empty()) return false;
  std::size_t printable = 0;
  for (char ch : sample) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b <= 0x7E)) ++printable;
  }
  // Integer division rounds down: 19 printable bytes of 20 give 95 and pass, 18 of 19 give 94 and
  // fail, so a sample under 20 bytes must be wholly printable. UTF-8 bytes above 0x7E count
  // against the text.
  return printable * 100 / sample.size() >= 95;
}

bool is_multipart_type(GMimeObject* part) {
  return text::starts_with_ci(mime::mime_type(part), "multipart/");
}

// The shared walk of both collectors; `add` appends one attachment.
template <class List, class Add>
void collect(GMimeObject* top, List& list, Add&& add) {
  for_each_part(top, [&](GMimeObject* part) {
    // Tested before anything else, so a full list takes no more entries, from nested multiparts
    // either.
    if (list.size() >= kMaxAttachments) return false;
    if (is_multipart_type(part)) return true;
    auto name = attachment_name(part);
    if (!name) return false;
    add(part, *name);
    return false;
  });
}

}  // namespace

// The signatures must come before the text test, since a script or the start of a PDF can be
// printable ASCII and would be called "text".
std::string content_kind(std::string_view body) {
  const std::size_t n = body.size();
  if (n == 0) return "";
  if (begins(body, {'M', 'Z'})) return "pe";
  if (begins(body, {0x7F, 0x45, 0x4C, 0x46})) return "elf";
  if (begins(body, {0xCA, 0xFE, 0xBA, 0xBE}) || begins(body, {0xFE, 0xED, 0xFA, 0xCE}) ||
      begins(body, {0xFE, 0xED, 0xFA, 0xCF}) || begins(body, {0xCE, 0xFA, 0xED, 0xFE}) ||
      begins(body, {0xCF, 0xFA, 0xED, 0xFE}))
    return "macho";
  // The container signatures count only from 8 bytes on; shorter bodies
  // fall through to the script and text tests.
  if (n >= 8) {
    if (begins(body, {0xD0, 0xCF, 0x11, 0xE0})) return "ole";
    if (begins(body, {0x50, 0x4B, 0x03, 0x04})) return "zip";
    if (begins(body, {'%', 'P', 'D', 'F'})) return "pdf";
  }
  if (begins(body, {'#', '!'})) return "script";
  const std::string_view sample = body.substr(0, std::min(n, kKindSample));
  if (!is_text_sample(sample)) return "";
  // Lossy decoding never swallows ASCII, so the markers are searched in
  // the bytes themselves.
  if (text::contains_ci(sample, "<html") || text::contains_ci(sample, "<!doctype")) return "html";
  return "text";
}

// The name is tested first, so an executable with an override in its name gives "rlo", not "pe".
std::string attachment_kind(std::string_view name, std::string_view body) {
  if (name.find("\xE2\x80\xAE") != std::string_view::npos ||
      name.find("\xE2\x80\xAD") != std::string_view::npos)
    return "rlo";
  return content_kind(body);
}

nlohmann::json AttachmentInfo::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j[docs::attachment_key::kMagic] = magic;
  j[docs::attachment_key::kMime] = mime;
  j[docs::attachment_key::kName] = name;
  j[docs::attachment_key::kSize] = size;
  return j;
}

std::optional<std::string> attachment_name(GMimeObject* part) {
  const auto disposition = mime::header(part, "Content-Disposition");
  if (!disposition || !text::starts_with_ci(*disposition, "attachment")) return std::nullopt;
  if (auto filename = mime::disposition_param(part, "filename")) {
    auto trimmed = text::trim_ws(*filename);
    // A blank filename ends the search; the Content-Type name is used only when there is no
    // filename parameter.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  if (auto name = mime::content_type_param(part, "name")) {
    auto trimmed = text::trim_ws(*name);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

void collect_attachments(GMimeObject* top, std::vector<std::string>& names) {
  collect(top, names, [&](GMimeObject*, const std::string& name) {
    // A repeated name takes no slot, so the limit counts distinct names.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  });
}

void collect_info(GMimeObject* top, std::vector<AttachmentInfo>& infos) {
  collect(top, infos, [&](GMimeObject* part, const std::string& name) {
    for (const auto& i : infos)
      if (i.name == name) return;
    AttachmentInfo info;
    info.name = name;
    info.mime = mime::mime_type(part);
    // The kind is read from the first bytes alone, so only those are kept.
    const auto body = mime::body_head(part, kKindSample);
    // Without a body the size is 0 and the kind is empty, unless the name gives "rlo".
    info.size = body ? body->size : 0;
    info.magic = attachment_kind(name, body ? std::string_view(body->head) : std::string_view());
    infos.push_back(std::move(info));
  });
}

}  // namespace sorvaline::translator
