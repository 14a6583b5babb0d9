/*
 * Turns a raw mail into its kept headers, one body text, its HTML and the attachment lists, or
 * into a "raw" result when it does not parse. One walk over the parts fills three growing texts,
 * and translate then takes plain text first, text made from HTML next, then the top part's own
 * body and last the raw bytes. The size cut comes after that choice, so blankness is judged on the
 * uncut text.
 */
#include "sorvaline/translator/translate.h"

#include "sorvaline/stored_message.h"
#include "sorvaline/translator/html_text.h"
#include "text_util.h"
#include "walkers.h"

namespace sorvaline::translator {
namespace {

// Blank when nothing but white space: what follows the leading white
// space starts with something that is not, so the end need not be walked.
bool blank(std::string_view s) { return text::trim_ws_start(s).empty(); }

Translated raw_translation(std::string_view raw) {
  Translated t;
  t.text = text::utf8_lossy(raw);
  t.content_type = "raw";
  return t;
}

}  // namespace

void Growing::add(std::string piece) {
  nonblank = nonblank || !blank(piece);
  // The test is on the text, not on a count of pieces: "" then "a" gives "a", while "a" then ""
  // gives "a" and a trailing blank line.
  if (text.empty()) {
    text = std::move(piece);
  } else {
    text.append("\n\n");
    text.append(piece);
  }
}

// Size alone is not enough: after long blank pieces, a later piece with words must still get in,
// since nonblank decides which text translate keeps.
bool Growing::full() const { return nonblank && text.size() >= kMaxBodyBytes; }

void walk(GMimeObject* top, Growing& plain, Growing& html_text, Growing& html) {
  for_each_part(top, [&](GMimeObject* part) {
    const auto disposition = mime::header(part, "Content-Disposition");
    // Returning false also skips all that lies below, so the text inside an attached message stays
    // out of the body.
    if (disposition && text::starts_with_ci(*disposition, "attachment")) return false;
    const std::string type = mime::mime_type(part);
    if (text::starts_with_ci(type, "multipart/")) return true;
    if (type == "text/plain" && !plain.full()) {
      if (auto body = mime::text_body(part)) plain.add(std::move(*body));
    } else if (type == "text/html" && !(html_text.full() && html.full())) {
      if (auto body = mime::text_body(part)) {
        // The separator goes in even when the converted piece is empty.
        if (!html_text.full()) html_text.add(html_to_text(*body));
        if (!html.full()) html.add(std::move(*body));
      }
    }
    return false;
  });
}

Translated translate(std::string_view raw) {
  auto msg = mime::parse(raw);
  if (!msg) return raw_translation(raw);

  Translated t;
  for (const char* name : kKeptHeaders) {
    if (auto v = msg.header(name)) t.headers.emplace_back(name, std::move(*v));
  }

  GMimeObject* top = msg.top();
  Growing plain, html_text, html;
  walk(top, plain, html_text, html);

  if (plain.nonblank) {
    t.text = std::move(plain.text);
    t.html = std::move(html.text);
    t.content_type = "text/plain";
  } else if (html_text.nonblank) {
    t.text = std::move(html_text.text);
    t.html = std::move(html.text);
    t.content_type = "text/html";
  } else {
    // Reached, for example, when the top part is itself marked as an attachment, which walk skips.
    // t.html stays empty on this path.
    auto body = mime::text_body(top);
    if (body && !blank(*body)) t.text = std::move(*body);
    t.content_type = "raw";
  }
  if (blank(t.text)) {
    t.text = text::utf8_lossy(raw);
    t.content_type = "raw";
  }

  collect_attachments(top, t.attachments);
  collect_info(top, t.attachment_info);

  if (t.text.size() > kMaxBodyBytes) t.text.resize(text::cut_utf8(t.text, kMaxBodyBytes).size());
  if (t.html.size() > kMaxBodyBytes) t.html.resize(text::cut_utf8(t.html, kMaxBodyBytes).size());
  return t;
}

nlohmann::json headers_json(const HeaderList& headers) {
  nlohmann::json j = nlohmann::json::object();
  // The JSON object sorts its keys, so the table order lives only in the list.
  for (const auto& [name, value] : headers) j[name] = value;
  return j;
}

nlohmann::json translated_json(const Translated& t) {
  nlohmann::json j = translated_head_json(t);
  j[docs::msg_key::kHtml] = t.html;
  j[docs::msg_key::kText] = t.text;
  return j;
}

nlohmann::json translated_head_json(const Translated& t) {
  nlohmann::json j = nlohmann::json::object();
  nlohmann::json info = nlohmann::json::array();
  for (const auto& a : t.attachment_info) info.push_back(a.to_json());
  j[docs::msg_key::kAttachmentInfo] = std::move(info);
  j[docs::msg_key::kAttachments] = t.attachments;
  j[docs::msg_key::kContentType] = t.content_type;
  j[docs::msg_key::kHeaders] = headers_json(t.headers);
  return j;
}

}  // namespace sorvaline::translator
