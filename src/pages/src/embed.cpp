/*
 * Scans the text of a page once, left to right, and returns a description of the first thing in it
 * that would load from outside, or nullopt when it finds none. For each start tag, read_attributes
 * collects the attributes and finds the closing '>', then the tag name, the body of a style
 * element and the attributes are judged in that order. No document tree is built and script text
 * is not skipped, so a '<' followed by a letter inside a script is read as a tag too.
 */
#include "pages/embed.h"

#include <utility>
#include <vector>

#include "base/ascii.h"

namespace pages {
namespace {

using Attr = std::pair<std::string, std::string>;  // lower-cased name, value as written

bool ws(char c) { return base::in_set(c, base::kHtmlSpace); }

bool one_of(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view x : set)
    if (s == x) return true;
  return false;
}

bool starts(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string_view trim_ws(std::string_view s) { return base::trim(s, base::kHtmlSpace); }

// Every url( argument of lower-cased text must be a data: URI.
bool urls_inline(std::string_view lower) {
  for (std::size_t i = lower.find("url("); i != std::string_view::npos; i = lower.find("url(", i + 4)) {
    std::size_t from = i + 4;
    std::size_t close = lower.find(')', from);
    // Without a ')' the argument runs to the end of the text, so an unfinished url( is still
    // judged.
    std::string_view arg = lower.substr(from, close == std::string_view::npos ? std::string_view::npos : close - from);
    // Spaces go first, then double quotes, then single quotes: url( "data:x" ) is reduced to
    // data:x. An empty url() fails the test below.
    arg = trim_ws(arg);
    while (!arg.empty() && arg.front() == '"') arg.remove_prefix(1);
    while (!arg.empty() && arg.back() == '"') arg.remove_suffix(1);
    while (!arg.empty() && arg.front() == '\'') arg.remove_prefix(1);
    while (!arg.empty() && arg.back() == '\'') arg.remove_suffix(1);
    if (!starts(arg, "data:")) return false;
  }
  return true;
}

std::string not_inline(const std::string& tag, const std::string& attr) {
  return "a " + tag + " whose " + attr + " is not inline data";
}

std::optional<std::string> attribute_offence(const std::string& tag, const Attr& a) {
  const std::string& name = a.first;
  // Only the copy used for comparing is lower-cased, so DATA: and data: count the same. Tag and
  // attribute names must arrive in lower case already.
  const std::string v = base::ascii_lower(a.second);
  if (name == "srcset") return "a srcset attribute (inline a single data: URI instead)";
  bool loads = (name == "src" && one_of(tag, {"img", "video", "audio", "track", "input", "source", "script"})) ||
               (name == "poster" && one_of(tag, {"img", "video"})) ||
               (name == "background" && one_of(tag, {"body", "table", "td", "th"}));
  // The test asks for data: and does not look for http, so a relative src such as pic.png, or an
  // empty one, is refused as well.
  if (loads && !starts(v, "data:")) return not_inline(tag, name);
  if (name == "style" && !urls_inline(v)) return "a style url() that is not inline data";
  if (tag == "a" && name == "href" && (starts(v, "javascript:") || starts(v, "vbscript:"))) return "a javascript: link";
  if (tag == "form" && name == "action" &&
      (v.find("://") != std::string::npos || starts(v, "//") || starts(v, "file:") || starts(v, "javascript:") ||
       starts(v, "vbscript:")))
    return "a form that submits to another origin";
  return std::nullopt;
}

struct StartTag {
  // Kept in source order with duplicates, so a repeated attribute has every copy judged.
  std::vector<Attr> attrs;
  std::size_t close = 0;  // position of its '>'
  // Set when the text ends before a '>'. close then stays 0 and must not be used.
  bool unclosed = false;
};

// The attributes from `r` (just after the tag name) to the closing '>'.
StartTag read_attributes(std::string_view h, std::size_t r) {
  StartTag t;
  const std::size_t n = h.size();
  while (true) {
    if (r >= n) {
      t.unclosed = true;
      return t;
    }
    char c = h[r];
    // A slash separates attributes just as a space does, which covers both <br/> and <img/src=x>.
    if (ws(c) || c == '/') {
      ++r;
      continue;
    }
    if (c == '>') {
      t.close = r;
      return t;
    }
    // A stray '=' at this point gives an empty name and is then taken as the start of a value, so
    // the loop still moves forward.
    std::size_t start = r;
    while (r < n && !ws(h[r]) && h[r] != '/' && h[r] != '=' && h[r] != '>') ++r;
    std::string name = base::ascii_lower(h.substr(start, r - start));
    std::size_t s = r;
    while (s < n && ws(h[s])) ++s;
    // An attribute without a value, such as `controls`. Scanning resumes after the spaces, at the
    // next name or the '>'.
    if (s >= n || h[s] != '=') {
      t.attrs.emplace_back(std::move(name), "");
      r = s;
      continue;
    }
    std::size_t v = s + 1;
    while (v < n && ws(h[v])) ++v;
    if (v >= n) {
      t.attrs.emplace_back(std::move(name), "");
      r = n;
      continue;
    }
    // Inside quotes a '>' belongs to the value and does not end the tag.
    if (h[v] == '"' || h[v] == '\'') {
      std::size_t e = h.find(h[v], v + 1);
      if (e == std::string_view::npos) {
        t.attrs.emplace_back(std::move(name), std::string(h.substr(v + 1)));
        // The missing quote swallows the rest of the text; moving r to the end makes the next turn
        // report the tag as unclosed.
        r = n;
      } else {
        t.attrs.emplace_back(std::move(name), std::string(h.substr(v + 1, e - v - 1)));
        r = e + 1;
      }
      continue;
    }
    std::size_t e = v;
    while (e < n && !ws(h[e]) && h[e] != '>') ++e;
    t.attrs.emplace_back(std::move(name), std::string(h.substr(v, e - v)));
    r = e;
  }
}

// Position of the first "</style" (any case) from `from`, or the end.
std::size_t style_end(std::string_view h, std::size_t from) {
  const std::string lower = base::ascii_lower(h.substr(from));
  std::size_t at = lower.find("</style");
  // The search ran on the tail alone, so its result is shifted back by `from`.
  return at == std::string::npos ? h.size() : from + at;
}

}  // namespace

std::optional<std::string> external_embed(std::string_view h) {
  const std::size_t n = h.size();
  std::size_t p = 0;
  while (p < n) {
    if (h[p] != '<') {
      ++p;
      continue;
    }
    if (h.substr(p, 4) == "<!--") {
      // Searching from p lets the short form <!--> close itself, as browsers do.
      std::size_t e = h.find("-->", p);
      if (e == std::string_view::npos) return "an unclosed comment";
      p = e + 3;
      continue;
    }
    if (p + 1 < n && (h[p + 1] == '!' || h[p + 1] == '?' || h[p + 1] == '/')) {
      std::size_t e = h.find('>', h[p + 1] == '/' ? p + 1 : p);
      p = e == std::string_view::npos ? p + 1 : e + 1;
      continue;
    }
    if (p + 1 >= n) break;  // a '<' at the very end is plain text
    // Spaces between '<' and the name are skipped, so "< img" is judged as an img tag.
    std::size_t q = p + 1;
    while (q < n && ws(h[q])) ++q;
    if (q >= n) return std::nullopt;
    std::size_t name_end = q;
    while (name_end < n && base::ascii_alnum(h[name_end])) ++name_end;
    // No name follows, as in "<=", so the '<' is plain text.
    if (name_end == q) {
      ++p;
      continue;
    }
    const std::string tag = base::ascii_lower(h.substr(q, name_end - q));
    StartTag t = read_attributes(h, name_end);
    if (t.unclosed) return "an unclosed tag";
    std::size_t next = t.close + 1;
    // These are refused by name alone, whatever their attributes say.
    if (one_of(tag, {"svg", "base", "link", "embed", "iframe", "object"})) return "a <" + tag + "> element";
    if (tag == "meta") {
      for (const Attr& a : t.attrs)
        if (a.first == "http-equiv" && base::ascii_iequals(a.second, "refresh"))
          return "a <meta http-equiv=refresh> redirect";
    }
    if (tag == "style") {
      std::size_t end = style_end(h, next);
      if (!urls_inline(base::ascii_lower(h.substr(next, end - next)))) return "a CSS url() that is not inline data";
      // Resuming at "</style" keeps the CSS from being scanned as markup; the closing tag is then
      // skipped by the branch for '/'.
      next = end;
    }
    for (const Attr& a : t.attrs)
      if (auto why = attribute_offence(tag, a)) return why;
    p = next;
  }
  return std::nullopt;
}

}  // namespace pages
