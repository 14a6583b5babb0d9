#include "sorvaline/translator/html_text.h"

#include <cstdint>
#include <cstring>
#include <optional>

#include "text_util.h"

namespace sorvaline::translator {
namespace {

constexpr auto npos = std::string_view::npos;

// Next position of a byte or a case-folded word at or after a point,
// remembered so that a document full of unmatched openers stays linear:
// the scans only move forward, so a found position stays valid until the
// scan passes it and a failed search fails for every later start too.
class ForwardFinder {
 public:
  ForwardFinder(std::string_view s, std::string_view needle) : s_(s), needle_(needle) {}
  std::size_t next(std::size_t from) {
    if (exhausted_) return npos;
    if (cached_ != npos && cached_ >= from) return cached_;
    cached_ = needle_.size() == 1 ? s_.find(needle_[0], from) : text::find_ci(s_, needle_, from);
    if (cached_ == npos) exhausted_ = true;
    return cached_;
  }

 private:
  std::string_view s_, needle_;
  std::size_t cached_ = npos;
  bool exhausted_ = false;
};

constexpr std::string_view kBreakTags[] = {"p",  "div", "br",    "tr",         "li", "h1",
                                           "h2", "h3",  "table", "blockquote", "hr"};

bool breaks_line(std::string_view tag) {
  // Most tags share no first letter with a break tag (every closing tag
  // starts with "/"), and are turned down without a full comparison.
  const char first = tag.empty() ? '\0' : base::ascii_lower(tag[0]);
  for (auto t : kBreakTags)
    if (t[0] == first && text::starts_with_ci(tag, t)) return true;
  return false;
}

std::string strip_tags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  ForwardFinder gt(s, ">"), end_script(s, "</script"), end_style(s, "</style");
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t lt = s.find('<', i);
    if (lt == npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, lt - i));
    i = lt;
    const std::string_view rest = s.substr(i);
    ForwardFinder* closer = nullptr;
    std::size_t closer_len = 0;
    const bool s_tag = rest.size() > 1 && base::ascii_lower(rest[1]) == 's';
    if (s_tag && text::starts_with_ci(rest, "<script")) {
      closer = &end_script;
      closer_len = 8;
    } else if (s_tag && text::starts_with_ci(rest, "<style")) {
      closer = &end_style;
      closer_len = 7;
    }
    if (closer) {
      const std::size_t c = closer->next(i);
      if (c != npos) {
        const std::size_t after_name = c + closer_len;
        const std::size_t g = gt.next(after_name);
        i = g == npos ? after_name : g + 1;
        continue;
      }
    }
    const std::size_t g = gt.next(i + 1);
    if (g == npos) {
      ++i;  // a lone "<" is dropped
      continue;
    }
    if (breaks_line(s.substr(i + 1, g - i - 1))) out.push_back('\n');
    i = g + 1;
  }
  return out;
}

// Digits as an unsigned 32-bit number: one leading "+" allowed, no empty
// text, no other character, no overflow.
std::optional<std::uint32_t> parse_u32(std::string_view d, unsigned base) {
  if (!d.empty() && d[0] == '+') d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : d) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    v = v * base + digit;
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

bool resolve(std::string_view name, std::string& out) {
  struct Named {
    std::string_view name;
    std::uint32_t cp;
  };
  static constexpr Named kNamed[] = {
      {"lt", '<'},         {"gt", '>'},         {"amp", '&'},        {"quot", '"'},
      {"apos", '\''},      {"nbsp", ' '},       {"ndash", 0x2013},   {"mdash", 0x2014},
      {"lsquo", 0x2018},   {"rsquo", 0x2019},   {"ldquo", 0x201C},   {"rdquo", 0x201D},
      {"hellip", 0x2026}};
  for (const auto& n : kNamed) {
    if (name == n.name) {
      text::append_utf8(out, n.cp);
      return true;
    }
  }
  if (name.empty() || name[0] != '#') return false;
  std::optional<std::uint32_t> cp;
  if (name.size() >= 2 && (name[1] == 'x' || name[1] == 'X')) cp = parse_u32(name.substr(2), 16);
  else cp = parse_u32(name.substr(1), 10);
  if (!cp || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return false;
  text::append_utf8(out, *cp);
  return true;
}

std::string resolve_references(std::string&& s) {
  if (s.find('&') == npos) return std::move(s);  // nothing to resolve
  std::string out;
  out.reserve(s.size());
  ForwardFinder semi(s, ";");
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t amp = s.find('&', i);
    if (amp == npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, amp - i));
    const std::size_t sc = semi.next(amp + 1);
    if (sc != npos && resolve(s.substr(amp + 1, sc - amp - 1), out)) {
      i = sc + 1;
    } else {
      out.push_back('&');
      i = amp + 1;
    }
  }
  return out;
}

// tidy_whitespace in the text's own memory. A kept line only moves towards
// the start: between it and the last kept line lie at least as many line
// feeds as the separator written before it, so writing never overtakes
// reading.
std::string tidy_in_place(std::string&& s) {
  std::size_t w = 0;           // end of what is kept
  bool pending_blank = false;  // an empty line seen since the last kept line
  bool any = false;
  std::size_t start = 0;
  const std::size_t n = s.size();
  while (start < n) {
    const std::size_t nl = s.find('\n', start);
    std::string_view line(s.data() + start, (nl == npos ? n : nl) - start);
    const std::size_t at = start;
    start = nl == npos ? n : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = text::trim_ws_end(line);
    if (line.empty()) {
      pending_blank = any;
      continue;
    }
    if (any) {
      s[w++] = '\n';
      if (pending_blank) s[w++] = '\n';
    }
    if (w != at) std::memmove(s.data() + w, s.data() + at, line.size());
    w += line.size();
    any = true;
    pending_blank = false;
  }
  s.resize(w);
  return std::move(s);
}

}  // namespace

std::string tidy_whitespace(std::string_view text) { return tidy_in_place(std::string(text)); }

std::string html_to_text(std::string_view html) { return tidy_in_place(resolve_references(strip_tags(html))); }

}  // namespace sorvaline::translator
