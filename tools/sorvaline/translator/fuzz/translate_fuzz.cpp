// Any bytes through the whole translator: translation, its JSON form (which
// must serialise, so every text must be valid UTF-8), the list facts, the
// part list of the server actions and subject decoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sorvaline/translator/html_text.h"
#include "sorvaline/translator/list_meta.h"
#include "sorvaline/translator/parts.h"
#include "sorvaline/translator/translate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  namespace tr = sorvaline::translator;
  const tr::Translated t = tr::translate(raw);
  if (t.content_type != "raw" && (t.text.size() > tr::kMaxBodyBytes || t.html.size() > tr::kMaxBodyBytes))
    std::abort();
  if (t.attachments.size() > tr::kMaxAttachments || t.attachment_info.size() != t.attachments.size())
    std::abort();
  (void)tr::translated_json(t).dump();  // throws (and so aborts) on invalid UTF-8
  (void)tr::list_meta(t.headers);
  (void)tr::collect_parts(raw);
  (void)tr::decode_subject(raw.substr(0, 4096));
  (void)tr::html_to_text(raw);
  return 0;
}
