// Reading the compose form and choosing what goes out with it.
#include <string>

#include "base/utf8.h"
#include "gateway/url.h"
#include "mail/messages.h"
#include "mail/parts.h"
#include "mail/predicates.h"
#include "mail/send.h"
#include "mail/text.h"
#include "sorvaline/text.h"

namespace mail {

// Turns a posted compose form into the pieces of an outgoing message: text fields, uploaded files,
// files kept from a draft, files carried over from a forwarded message, and the recipients. Form
// fields drive the later steps, since the presence of keys such as "drop0" or "fdrop0" leaves a
// file out, whatever their value. Nothing is kept between calls.
std::variant<ComposeForm, ComposeError> compose_form_from(std::string_view content_type, std::string_view body) {
  ComposeForm out;
  auto parts = gateway::parse_multipart(content_type, body);
  if (!parts) return ComposeError{parts.error(), false};
  std::size_t total = 0;
  for (auto& p : *parts) {
    // A file input left blank has an empty filename, so it becomes a plain field and not an empty
    // attachment.
    const bool file = p.name == "attach" && p.filename && !sorvaline::text::trim(*p.filename).empty();
    if (!file) {
      out.fields[p.name] = base::utf8_lossy(p.data);
      continue;
    }
    if (p.data.size() > kMaxAttachmentBytes) return ComposeError{"one attachment is over 15 MiB", true};
    total += p.data.size();
    // Exactly 20 MiB passes: two files of 10 MiB are accepted, and one more byte is refused.
    if (total > kMaxAttachmentsTotal) return ComposeError{"attachments total more than 20 MiB", true};
    OutAttachment a;
    a.name = file_name_clean(*p.filename);
    a.mime = p.content_type.rfind("application/octet-stream", 0) == 0 ? guess_mime(a.name) : p.content_type;
    a.data = std::move(p.data);
    out.attachments.push_back(std::move(a));
  }
  return out;
}

std::vector<OutAttachment> kept_attachments(const std::optional<Draft>& draft, const Form& form,
                                            std::vector<OutAttachment> uploads) {
  std::vector<OutAttachment> out;
  if (draft) {
    for (std::size_t i = 0; i < draft->attachments.size(); ++i) {
      // The number is the position in the stored draft, not among the files kept, so with "drop0"
      // set the second file is still governed by "drop1".
      if (form.count("drop" + std::to_string(i))) continue;
      const auto& d = draft->attachments[i];
      out.push_back({file_name_clean(d.name), d.mime, std::string(d.bytes.begin(), d.bytes.end())});
    }
  }
  for (auto& u : uploads) out.push_back(std::move(u));
  return out;
}

core::Result<std::vector<OutAttachment>> forwarded_attachments(shell::App& app, const Form& form) {
  auto it = form.find("fwd");
  auto at = it == form.end() ? std::nullopt : parse_msg(it->second);
  if (!at) return std::vector<OutAttachment>{};
  auto got = message_parts(app, *at);
  if (!got) return got.take_error();
  auto& [names, parts] = *got;
  std::vector<bool> used(parts.size(), false);
  std::vector<OutAttachment> out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The part of that name, else the next one not taken: the names come
    // from the message's record, the parts from its bytes.
    std::size_t pick = parts.size();
    // Here pick == parts.size() means nothing found yet, and finding a part ends both loops. With
    // names a, b and parts b, a, the first name picks part 1 and the second part 0.
    for (std::size_t j = 0; j < parts.size() && pick == parts.size(); ++j)
      if (!used[j] && parts[j].name == names[i]) pick = j;
    for (std::size_t j = 0; j < parts.size() && pick == parts.size(); ++j)
      if (!used[j]) pick = j;
    if (pick == parts.size()) return core::fail("the original holds no attachment " + names[i]);
    // Claimed before the drop check: with two files of one name and "fdrop0" set, the second must
    // still get its own part, not the dropped one's.
    used[pick] = true;
    if (form.count("fdrop" + std::to_string(i))) continue;
    OutAttachment a;
    a.name = file_name_clean(names[i]);
    a.mime = parts[pick].content_type.empty() ? guess_mime(a.name) : parts[pick].content_type;
    a.data = std::move(parts[pick].bytes);
    out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::string> recipient_list(std::string_view to, std::string_view cc) {
  std::vector<std::string> out;
  auto take = [&](std::string_view piece) {
    piece = sorvaline::text::trim(piece);
    if (piece.find('@') == std::string_view::npos) return;
    std::string a = addr_of(piece);
    if (!a.empty()) out.push_back(std::move(a));
  };
  auto add = [&](std::string_view text) {
    std::size_t start = 0, i = 0;
    while (i < text.size()) {
      std::uint32_t cp = 0;
      std::size_t bad = 0;
      std::size_t len = base::utf8_decode(text, i, cp, bad);
      // Malformed bytes must still move i forward or the loop would never end; they stay inside
      // the current piece.
      if (len == 0) len = bad ? bad : 1;
      else if (cp == ',' || cp == ';' || base::is_unicode_space(cp)) {
        take(text.substr(start, i - start));
        start = i + len;
      }
      i += len;
    }
    take(text.substr(start));
  };
  // Scanned separately, so the last piece of To cannot run into the first of Cc.
  add(to);
  add(cc);
  return out;
}

}  // namespace mail
