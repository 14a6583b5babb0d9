#include "core/json_write.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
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

template <class N>
void append_number(std::string& out, N n) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// A value as the library's compact dump writes it. Strings, whole numbers
// and the arrays and objects around them are written here, which spares
// a serializer and a text of its own per member; a fraction is left to the
// library, whose number format it is.
void append_json(std::string& out, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
      out += "null";
      return;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case T::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case T::number_integer:
      append_number(out, v.get<std::int64_t>());
      return;
    case T::number_unsigned:
      append_number(out, v.get<std::uint64_t>());
      return;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append_json(out, e);
      }
      out += ']';
      return;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, k);
        out += ':';
        append_json(out, e);
      }
      out += '}';
      return;
    }
    default:
      out += dumped(v);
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
  namespace w8 = base::words;
  const char* p = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0, run = 0;
  while (i < n) {
    // Eight bytes at a time: a word with nothing to escape is passed, one
    // with something goes straight to its first such byte (a message body
    // has a line break every few words).
    if (n - i >= 8) {
      const std::uint64_t w = w8::load8(p + i);
      const std::uint64_t marks = w8::below_marks(w, 0x20) | w8::equal_marks(w, '"') | w8::equal_marks(w, '\\');
      if (!marks) {
        i += 8;
        continue;
      }
      i += w8::first_marked(marks);
    } else if (!needs_escape(static_cast<unsigned char>(p[i]))) {
      ++i;
      continue;
    }
    out.append(p + run, i - run);
    append_escape(out, static_cast<unsigned char>(p[i]));
    run = ++i;
  }
  out.append(p + run, n - run);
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
      append_json(out, v);
    }
  }
  for (; it != more.end(); ++it) {
    key(it->first);
    append_json_string(out, it->second);
  }
  out += '}';
}

}  // namespace core
