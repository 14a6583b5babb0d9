#include "sorvaline/translator/translate.h"

#include "sorvaline/translator/html_text.h"
#include "text_util.h"
#include "walkers.h"

namespace sorvaline::translator {
namespace {

void append_piece(std::string& to, std::string_view piece) {
  if (!to.empty()) to.append("\n\n");
  to.append(piece);
}

bool blank(std::string_view s) { return text::trim_ws(s).empty(); }

Translated raw_translation(std::string_view raw) {
  Translated t;
  t.text = text::utf8_lossy(raw);
  t.content_type = "raw";
  return t;
}

}  // namespace

void walk(GMimeObject* top, std::string& plain, std::string& html_text, std::string& html) {
  for_each_part(top, [&](GMimeObject* part) {
    const auto disposition = mime::header(part, "Content-Disposition");
    if (disposition && text::starts_with_ci(*disposition, "attachment")) return false;
    const std::string type = mime::mime_type(part);
    if (text::starts_with_ci(type, "multipart/")) return true;
    if (type == "text/plain") {
      if (auto body = mime::text_body(part)) append_piece(plain, *body);
    } else if (type == "text/html") {
      if (auto body = mime::text_body(part)) {
        // The separator goes in even when the converted piece is empty.
        append_piece(html_text, html_to_text(*body));
        append_piece(html, *body);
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
    if (auto v = mime::message_header(msg.get(), name)) t.headers.emplace_back(name, std::move(*v));
  }

  GMimeObject* top = g_mime_message_get_mime_part(msg.get());
  std::string plain, html_text, html;
  walk(top, plain, html_text, html);

  if (!blank(plain)) {
    t.text = std::move(plain);
    t.html = std::move(html);
    t.content_type = "text/plain";
  } else if (!blank(html_text)) {
    t.text = std::move(html_text);
    t.html = std::move(html);
    t.content_type = "text/html";
  } else {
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
  for (const auto& [name, value] : headers) j[name] = value;
  return j;
}

nlohmann::json translated_json(const Translated& t) {
  nlohmann::json j = nlohmann::json::object();
  nlohmann::json info = nlohmann::json::array();
  for (const auto& a : t.attachment_info) info.push_back(a.to_json());
  j["attachment_info"] = std::move(info);
  j["attachments"] = t.attachments;
  j["content_type"] = t.content_type;
  j["headers"] = headers_json(t.headers);
  j["html"] = t.html;
  j["text"] = t.text;
  return j;
}

}  // namespace sorvaline::translator
