#include "core/json_write.h"

#include <algorithm>
#include <vector>

#include "base/byte_words.h"
#include "base/utf8.h"

namespace core {
namespace {

std::string dumped(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// The bytes nlohmann escapes: the quote, the backslash and the controls.
bool needs_escape(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

void append_escape(std::string& out, unsigned char c) {
  static const char* const hex = "0123456789abcdef";
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default:
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  // Invalid UTF-8 goes the library's way, so the replacement is its own.
  if (!base::valid_utf8(s)) {
    out += dumped(nlohmann::json(std::string(s)));
    return;
  }
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Eight bytes at a time through the stretches that need no escape (a
    // message body is mostly such stretches).
    while (s.size() - i >= 8) {
      const std::uint64_t w = base::words::load8(s.data() + i);
      if (base::words::any_below(w, 0x20) || base::words::any_equal(w, '"') || base::words::any_equal(w, '\\')) break;
      i += 8;
    }
    if (i == s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (!needs_escape(c)) continue;
    out.append(s, run, i - run);
    append_escape(out, c);
    run = i + 1;
  }
  out.append(s, run, std::string_view::npos);
  out += '"';
}

std::string dump_object_with(const nlohmann::json& object,
                             std::span<const std::pair<std::string_view, std::string_view>> extra) {
  std::string out;
  dump_object_into(out, object, extra);
  return out;
}

void dump_object_into(std::string& out, const nlohmann::json& object,
                      std::span<const std::pair<std::string_view, std::string_view>> extra) {
  std::vector<std::pair<std::string_view, std::string_view>> more(extra.begin(), extra.end());
  std::sort(more.begin(), more.end());
  // Room for the large members and a little escaping up front, so that
  // appending them does not copy the whole text again and again.
  std::size_t room = 64;
  for (const auto& [k, v] : more) room += k.size() + v.size() + v.size() / 16 + 6;
  out.clear();
  out.reserve(room);
  out += '{';
  bool first = true;
  auto key = [&](std::string_view k) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, k);
    out += ':';
  };
  auto it = more.begin();
  auto flush_before = [&](std::string_view k) {
    for (; it != more.end() && it->first < k; ++it) {
      key(it->first);
      append_json_string(out, it->second);
    }
  };
  if (object.is_object()) {
    for (const auto& [k, v] : object.items()) {
      flush_before(k);
      if (it != more.end() && it->first == k) continue;  // written from extra
      key(k);
      out += dumped(v);
    }
  }
  for (; it != more.end(); ++it) {
    key(it->first);
    append_json_string(out, it->second);
  }
  out += '}';
}

}  // namespace core
