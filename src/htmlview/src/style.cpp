/*
 * Reduces the text of a style attribute to the declarations whose property is on an allow list and
 * whose value can be read to its end. clean_style refuses the whole value when it holds certain
 * characters, then each_declaration cuts the rest into pieces, and each piece has its name looked
 * up and its value run through a fresh ValueReader. A refusal at that second stage costs one
 * declaration, not the attribute. An accepted value is copied as written, so whatever ValueReader
 * lets through reaches the output unchanged.
 */
#include "htmlview/style.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/ascii.h"
#include "base/hex.h"

namespace htmlview {
namespace {

// Properties that style text and boxes in the flow. No positioning, no
// z-index, nothing that takes an image, a URL, generated content or a
// cursor, and no transforms or filters (which take functions anyway).
constexpr std::array<std::string_view, 80> kProperties = {
    "background", "background-color", "border", "border-bottom", "border-bottom-color", "border-bottom-left-radius",
    "border-bottom-right-radius", "border-bottom-style", "border-bottom-width", "border-collapse",
    "border-color", "border-left", "border-left-color", "border-left-style", "border-left-width",
    "border-radius", "border-right", "border-right-color", "border-right-style", "border-right-width",
    "border-spacing", "border-style", "border-top", "border-top-color", "border-top-left-radius",
    "border-top-right-radius", "border-top-style", "border-top-width", "border-width", "box-sizing",
    "caption-side", "clear", "color", "direction", "display", "empty-cells", "float", "font", "font-family",
    "font-size", "font-stretch", "font-style", "font-variant", "font-weight", "height", "letter-spacing",
    "line-height", "list-style-position", "list-style-type", "margin", "margin-bottom", "margin-left",
    "margin-right", "margin-top", "max-height", "max-width", "min-height", "min-width", "opacity",
    "overflow", "overflow-wrap", "padding", "padding-bottom", "padding-left", "padding-right", "padding-top",
    "table-layout", "text-align", "text-decoration", "text-decoration-color", "text-decoration-line",
    "text-decoration-style", "text-indent", "text-transform", "vertical-align", "visibility", "white-space",
    "width", "word-break", "word-spacing",
};
// allowed_property searches by halves, so a name out of order could be missed. The check also
// catches an array size larger than the list: the spare entries would be empty strings, which sort
// before every name.
static_assert(std::is_sorted(kProperties.begin(), kProperties.end()));

constexpr std::array<std::string_view, 4> kColourFunctions = {"hsl", "hsla", "rgb", "rgba"};

using base::ascii_lower;
constexpr auto alpha = base::ascii_alpha;
constexpr auto digit = base::ascii_digit;
// HTML white space is the separator set here, shared by trim and the value grammar.
bool space(char c) { return base::in_set(c, base::kHtmlSpace); }
std::string_view trim(std::string_view s) { return base::trim(s, base::kHtmlSpace); }

// Expects a lower-case name, since the comparison is exact; clean_style lowers it first.
bool allowed_property(std::string_view name) {
  return std::binary_search(kProperties.begin(), kProperties.end(), name);
}

// Reads one value of a declaration; inside a colour
// function, where only numbers, percentages, commas, slashes and "none"
// may stand. Returns false on anything outside that small grammar.
class ValueReader {
 public:
  // Keeps only a view, so the text must outlive the reader. A reader serves one read(), because
  // the position is never reset.
  explicit ValueReader(std::string_view v) : v_(v) {}

  // Each branch either moves i_ forward or returns false, so the loop ends. The helpers start with
  // i_ on the first character of their token and leave it just past the last.
  bool read() {
    while (i_ < v_.size()) {
      char c = v_[i_];
      if (space(c) || c == ',' || c == '/') {
        ++i_;
      } else if (c == '#') {
        if (!hex_colour()) return false;
      } else if (c == '"' || c == '\'') {
        if (depth_ > 0 || !string(c)) return false;
      } else if (digit(c) || c == '.' || ((c == '-' || c == '+') && i_ + 1 < v_.size() &&
                                          (digit(v_[i_ + 1]) || v_[i_ + 1] == '.'))) {
        // A sign counts as part of a number only before a digit or a dot, so "-2px" comes here
        // while "-webkit-x" is read as a word.
        if (!number()) return false;
      } else if (alpha(c) || c == '-' || c == '_') {
        if (!ident_or_function()) return false;
      } else if (c == ')' && depth_ > 0) {
        --depth_;
        ++i_;
      } else {
        return false;  // escapes, comments, braces, "@", "!", "<" and the rest
      }
    }
    // An unclosed colour function such as "rgb(1,2,3" ends with depth_ at 1 and is refused.
    return depth_ == 0;
  }

 private:
  bool hex_colour() {
    std::size_t start = ++i_;
    while (i_ < v_.size() && base::is_hex_digit(v_[i_])) ++i_;
    std::size_t n = i_ - start;
    // The digits must run up to a separator: "#12px" stops at "p" and fails, though "#12" alone
    // would fail on its length below.
    if (i_ < v_.size() && !(space(v_[i_]) || v_[i_] == ',' || v_[i_] == ')' || v_[i_] == '/')) return false;
    return n == 3 || n == 4 || n == 6 || n == 8;
  }

  bool string(char quote) {
    ++i_;
    while (i_ < v_.size() && v_[i_] != quote) {
      char c = v_[i_];
      // No escapes and no line breaks: the text must mean what it shows.
      if (c == '\\' || c == '\n' || c == '\r' || c == '\f') return false;
      ++i_;
    }
    // The text ran out before the closing quote.
    if (i_ >= v_.size()) return false;
    ++i_;
    return true;
  }

  bool number() {
    if (v_[i_] == '-' || v_[i_] == '+') ++i_;
    std::size_t digits = 0;
    while (i_ < v_.size() && digit(v_[i_])) ++i_, ++digits;
    if (i_ < v_.size() && v_[i_] == '.') {
      ++i_;
      while (i_ < v_.size() && digit(v_[i_])) ++i_, ++digits;
    }
    // Turns away a lone "." or "+.", which pass the caller's test on their first characters.
    if (digits == 0) return false;
    if (i_ < v_.size() && v_[i_] == '%') {
      ++i_;
    } else {
      std::size_t unit = 0;
      while (i_ < v_.size() && alpha(v_[i_])) ++i_, ++unit;
      // A unit is judged by its length only, not looked up. An exponent fails at the return below:
      // in "1e3" the "e" is taken as a unit and "3" is not a separator.
      if (unit > 4) return false;
    }
    return i_ == v_.size() || space(v_[i_]) || v_[i_] == ',' || v_[i_] == ')' || v_[i_] == '/';
  }

  bool ident_or_function() {
    std::size_t start = i_;
    while (i_ < v_.size() && (alpha(v_[i_]) || digit(v_[i_]) || v_[i_] == '-' || v_[i_] == '_')) ++i_;
    std::string word = ascii_lower(v_.substr(start, i_ - start));
    if (i_ < v_.size() && v_[i_] == '(') {
      // Functions do not nest, so depth_ is only ever 0 or 1.
      if (depth_ > 0) return false;
      if (std::find(kColourFunctions.begin(), kColourFunctions.end(), word) == kColourFunctions.end()) {
        return false;
      }
      ++depth_;
      // Only the opening parenthesis is consumed; read() goes on with the arguments and takes the
      // closing one.
      ++i_;
      return true;
    }
    if (depth_ > 0 && word != "none") return false;
    return i_ == v_.size() || space(v_[i_]) || v_[i_] == ',' || v_[i_] == ')' || v_[i_] == '/';
  }

  std::string_view v_;
  // Index of the next unread character in v_.
  std::size_t i_ = 0;
  int depth_ = 0;
};

// Splits on ";" outside strings and parentheses. A stray quote or
// parenthesis ends the list: what follows cannot be read safely.
template <class Fn>
bool each_declaration(std::string_view s, Fn fn) {
  std::size_t start = 0;
  char quote = 0;
  int depth = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    // A pretend ";" after the last character hands over a final declaration that has none of its
    // own.
    char c = i < s.size() ? s[i] : ';';
    if (quote) {
      if (c == quote) quote = 0;
      // A string still open at the end: its declaration is not passed on, but earlier ones already
      // were.
      if (i == s.size()) return false;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return false;
    } else if (c == ';' && depth == 0) {
      // Pieces come untrimmed and may be empty, as in ";;;". With a parenthesis still open at the
      // end this is not reached, so the unfinished piece is left out.
      fn(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return true;
}

}  // namespace

std::string clean_style(std::string_view value) {
  // Escapes and comments change what the CSS tokenizer reads from what the
  // text shows ("\75 rl(" is "url("); a value holding one is not read at all.
  if (value.find('\\') != std::string_view::npos || value.find("/*") != std::string_view::npos ||
      value.find('@') != std::string_view::npos || value.find('{') != std::string_view::npos ||
      value.find('<') != std::string_view::npos) {
    return {};
  }
  std::string out;
  each_declaration(value, [&](std::string_view decl) {
    auto colon = decl.find(':');
    // Returning from the lambda skips this declaration only; the ones after it are still read.
    if (colon == std::string_view::npos) return;
    std::string name = ascii_lower(trim(decl.substr(0, colon)));
    std::string_view val = trim(decl.substr(colon + 1));
    bool important = false;
    // Looks for the last "!", so anything but "important" after it drops the declaration, as in
    // "color:red!ie". An earlier "!" stays in val, where ValueReader refuses it.
    auto bang = val.rfind('!');
    if (bang != std::string_view::npos) {
      if (ascii_lower(trim(val.substr(bang + 1))) != "important") return;
      important = true;
      val = trim(val.substr(0, bang));
    }
    if (val.empty() || !allowed_property(name)) return;
    if (!ValueReader(val).read()) return;
    if (!out.empty()) out += ';';
    out += name;
    out += ':';
    // Name in lower case, value in its own case: "COLOR:RED" becomes "color:RED".
    out += val;
    if (important) out += " !important";
  });
  return out;
}

}  // namespace htmlview
