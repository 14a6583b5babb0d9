#include "depth.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"

namespace htmlview {
namespace {

using base::ascii_lower;
constexpr auto alpha = base::ascii_alpha;

// Elements that never stay open: void ones, and those the parser closes by
// itself when the next one starts (the usual unclosed <p>, <li>, <td>).
constexpr std::array<std::string_view, 30> kFlat = {
    "area",  "base",  "br",    "col",  "colgroup", "dd",    "dt",   "embed", "hr",    "img",
    "input", "li",    "link",  "meta", "option",   "p",     "param", "rp",   "rt",    "source",
    "tbody", "td",    "tfoot", "th",   "thead",    "track", "tr",   "wbr",   "image", "keygen",
};

constexpr std::array<std::string_view, 8> kRawText = {
    "iframe", "noembed", "noframes", "plaintext", "script", "style", "textarea", "xmp",
};

bool one_of(const auto& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The position after the '>' that ends the tag starting at `i`, honouring
// quoted attribute values; the end of the text when it never ends.
std::size_t tag_end(std::string_view s, std::size_t i) {
  char quote = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      // Only a quote right after '=' (and blanks) opens a value.
      std::size_t j = i;
      while (j > 0 && (s[j - 1] == ' ' || s[j - 1] == '\t' || s[j - 1] == '\n')) --j;
      if (j > 0 && s[j - 1] == '=') quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return s.size();
}

std::string name_at(std::string_view s, std::size_t i) {
  std::string name;
  while (i < s.size() && name.size() < 16 && base::ascii_alnum(s[i])) name += ascii_lower(s[i++]);
  return name;
}

// Where the raw text of `name` ends: at its end tag, or the end of the text.
std::size_t raw_text_end(std::string_view s, std::size_t i, const std::string& name) {
  if (name == "plaintext") return s.size();
  while ((i = s.find("</", i)) != std::string_view::npos) {
    if (name_at(s, i + 2) == name) return i;
    i += 2;
  }
  return s.size();
}

}  // namespace

std::optional<std::string> drop_deep_tags(std::string_view s, std::size_t cap) {
  std::optional<std::string> out;
  std::size_t depth = 0, copied = 0, i = 0;
  while ((i = s.find('<', i)) != std::string_view::npos) {
    if (s.compare(i, 4, "<!--") == 0) {
      std::size_t e = s.find("-->", i + 4);
      i = e == std::string_view::npos ? s.size() : e + 3;
      continue;
    }
    bool closing = i + 1 < s.size() && s[i + 1] == '/';
    std::size_t n = i + (closing ? 2 : 1);
    if (n >= s.size() || !alpha(s[n])) {
      ++i;
      continue;
    }
    std::string name = name_at(s, n);
    std::size_t end = tag_end(s, n);
    if (closing) {
      if (!one_of(kFlat, name) && depth > 0) --depth;
    } else if (one_of(kRawText, name)) {
      end = raw_text_end(s, end, name);
    } else if (!one_of(kFlat, name) && ++depth > cap) {
      --depth;
      if (!out) out.emplace().reserve(s.size());
      out->append(s.substr(copied, i - copied));
      copied = end;
    }
    i = end;
  }
  if (out) out->append(s.substr(std::min(copied, s.size())));
  return out;
}

}  // namespace htmlview
