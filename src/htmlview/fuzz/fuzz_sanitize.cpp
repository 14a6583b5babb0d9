// Any bytes through the cleaner: it must not crash, and what it writes must
// read as nothing but the tags and quoted attributes it is allowed to
// write, so that no input can smuggle a tag, a handler or a raw-text
// element past it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "htmlview/sanitize.h"

namespace {

const std::set<std::string_view> kTags = {
    "a", "abbr", "acronym", "area", "article", "aside", "b", "bdi", "bdo", "blockquote", "br", "caption",
    "center", "cite", "code", "col", "colgroup", "data", "dd", "del", "details", "dfn", "div", "dl", "dt",
    "em", "figcaption", "figure", "footer", "h1", "h2", "h3", "h4", "h5", "h6", "header", "hgroup", "hr", "i",
    "img", "ins", "kbd", "li", "map", "mark", "nav", "ol", "p", "pre", "q", "rp", "rt", "rtc", "ruby", "s",
    "samp", "small", "span", "strike", "strong", "sub", "summary", "sup", "table", "tbody", "td", "tfoot",
    "th", "thead", "time", "tr", "tt", "u", "ul", "var", "wbr"};

bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

void check(std::string_view out) {
  std::size_t i = 0;
  while ((i = out.find('<', i)) != std::string_view::npos) {
    ++i;
    if (i < out.size() && out[i] == '/') ++i;
    std::size_t s = i;
    while (i < out.size() && name_char(out[i])) ++i;
    if (!kTags.count(out.substr(s, i - s))) std::abort();
    while (i < out.size() && out[i] == ' ') {
      s = ++i;
      while (i < out.size() && (name_char(out[i]) || out[i] == '-')) ++i;
      std::string_view attr = out.substr(s, i - s);
      if (attr.empty() || attr.substr(0, 2) == "on") std::abort();
      if (out.substr(i, 2) != "=\"") std::abort();
      std::size_t v = i + 2;
      i = out.find('"', v);
      if (i == std::string_view::npos) std::abort();
      std::string_view value = out.substr(v, i - v);
      if (value.find('<') != std::string_view::npos || value.find('>') != std::string_view::npos) std::abort();
      ++i;
    }
    if (i >= out.size() || out[i] != '>') std::abort();
  }
  if (out.find('>') != std::string_view::npos) {
    // every '>' closes a tag checked above: count them
    std::size_t lt = 0, gt = 0;
    for (char c : out) lt += c == '<', gt += c == '>';
    if (lt != gt) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  check(htmlview::clean(in, htmlview::Images::hold).html);
  check(htmlview::clean(in, htmlview::Images::load).html);
  return 0;
}
