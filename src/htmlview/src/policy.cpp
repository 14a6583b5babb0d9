/*
 * Decides what the cleaner keeps, using fixed lists over the parser's tag numbers. An element's
 * fate comes first; for a kept one, attribute_allowed judges attribute names and is_void tells
 * whether it has content and an end tag. What is not listed is refused: unknown elements are
 * unwrapped and unknown attributes are rejected. The functions only read constant tables, so calls
 * do not affect one another.
 */
#include "policy.h"

#include <algorithm>
#include <array>

namespace htmlview::policy {
namespace {

// The fuzz target's kTags spells out the same elements. A tag added only here would make its check
// abort as soon as that tag is written.
constexpr GumboTag kKept[] = {
    GUMBO_TAG_A,       GUMBO_TAG_ABBR,     GUMBO_TAG_ACRONYM,    GUMBO_TAG_AREA,    GUMBO_TAG_ARTICLE,
    GUMBO_TAG_ASIDE,   GUMBO_TAG_B,        GUMBO_TAG_BDI,        GUMBO_TAG_BDO,     GUMBO_TAG_BLOCKQUOTE,
    GUMBO_TAG_BR,      GUMBO_TAG_CAPTION,  GUMBO_TAG_CENTER,     GUMBO_TAG_CITE,    GUMBO_TAG_CODE,
    GUMBO_TAG_COL,     GUMBO_TAG_COLGROUP, GUMBO_TAG_DATA,       GUMBO_TAG_DD,      GUMBO_TAG_DEL,
    GUMBO_TAG_DETAILS, GUMBO_TAG_DFN,      GUMBO_TAG_DIV,        GUMBO_TAG_DL,      GUMBO_TAG_DT,
    GUMBO_TAG_EM,      GUMBO_TAG_FIGCAPTION, GUMBO_TAG_FIGURE,   GUMBO_TAG_FOOTER,  GUMBO_TAG_H1,
    GUMBO_TAG_H2,      GUMBO_TAG_H3,       GUMBO_TAG_H4,         GUMBO_TAG_H5,      GUMBO_TAG_H6,
    GUMBO_TAG_HEADER,  GUMBO_TAG_HGROUP,   GUMBO_TAG_HR,         GUMBO_TAG_I,       GUMBO_TAG_IMG,
    GUMBO_TAG_INS,     GUMBO_TAG_KBD,      GUMBO_TAG_LI,         GUMBO_TAG_MAP,     GUMBO_TAG_MARK,
    GUMBO_TAG_NAV,     GUMBO_TAG_OL,       GUMBO_TAG_P,          GUMBO_TAG_PRE,     GUMBO_TAG_Q,
    GUMBO_TAG_RP,      GUMBO_TAG_RT,       GUMBO_TAG_RTC,        GUMBO_TAG_RUBY,    GUMBO_TAG_S,
    GUMBO_TAG_SAMP,    GUMBO_TAG_SMALL,    GUMBO_TAG_SPAN,       GUMBO_TAG_STRIKE,  GUMBO_TAG_STRONG,
    GUMBO_TAG_SUB,     GUMBO_TAG_SUMMARY,  GUMBO_TAG_SUP,        GUMBO_TAG_TABLE,   GUMBO_TAG_TBODY,
    GUMBO_TAG_TD,      GUMBO_TAG_TFOOT,    GUMBO_TAG_TH,         GUMBO_TAG_THEAD,   GUMBO_TAG_TIME,
    GUMBO_TAG_TR,      GUMBO_TAG_TT,       GUMBO_TAG_U,          GUMBO_TAG_UL,      GUMBO_TAG_VAR,
    GUMBO_TAG_WBR,
};

// Turns the list into one flag per tag number at compile time, so a lookup is a single index. The
// extra slot makes GUMBO_TAG_LAST itself a valid index, and tags not listed, the parser's unknown
// tag among them, stay false.
struct Table {
  std::array<bool, GUMBO_TAG_LAST + 1> kept{};
  constexpr Table() {
    for (GumboTag t : kKept) kept[t] = true;
  }
};
constexpr Table kTable;

// Attributes every kept element may carry (sorted).
constexpr std::array<std::string_view, 14> kGlobal = {
    "align", "alt", "bgcolor", "border", "cellpadding", "cellspacing", "colspan",
    "height", "lang", "rowspan", "style", "title", "valign", "width",
};
// binary_search gives wrong answers on an unsorted list, so a misplaced entry stops the build.
static_assert(std::is_sorted(kGlobal.begin(), kGlobal.end()));

// A linear scan, so the short lists passed in need no particular order.
bool in(std::initializer_list<std::string_view> names, std::string_view attr) {
  return std::find(names.begin(), names.end(), attr) != names.end();
}

}  // namespace

// The node must be an element, since v is a union and v.element is read without checking the
// node's type.
Fate fate(const GumboNode& node) {
  const GumboElement& e = node.v.element;
  // script and style go with their content in every namespace: inside
  // <svg> a <style> would otherwise leave its rules behind as text.
  if (e.tag == GUMBO_TAG_SCRIPT || e.tag == GUMBO_TAG_STYLE) return Fate::drop;
  // Only HTML elements are kept; an <a> or <img> inside <svg> or <math>
  // is another element that the browser treats differently.
  if (e.tag_namespace != GUMBO_NAMESPACE_HTML) return Fate::unwrap;
  // Unwrapping spares the children: for a <form> around <b>x</b>, the form goes and the <b> is
  // judged by itself.
  return kTable.kept[e.tag] ? Fate::keep : Fate::unwrap;
}

// Judges the name only, so a true answer for style, href or src says nothing about the value. The
// global list is tried first, and the switch holds just the extras: width passes on <td> through
// the list, scope passes only on <th>, and onclick passes nowhere.
bool attribute_allowed(GumboTag tag, std::string_view attr) {
  if (std::binary_search(kGlobal.begin(), kGlobal.end(), attr)) return true;
  switch (tag) {
    case GUMBO_TAG_A: return in({"href", "hreflang"}, attr);
    case GUMBO_TAG_BDO: return attr == "dir";
    case GUMBO_TAG_BLOCKQUOTE:
    case GUMBO_TAG_Q: return attr == "cite";
    case GUMBO_TAG_COL:
    case GUMBO_TAG_COLGROUP: return in({"char", "charoff", "span"}, attr);
    case GUMBO_TAG_DEL:
    case GUMBO_TAG_INS: return in({"cite", "datetime"}, attr);
    case GUMBO_TAG_HR: return attr == "size";
    case GUMBO_TAG_IMG: return attr == "src";
    case GUMBO_TAG_OL: return attr == "start";
    case GUMBO_TAG_TABLE: return in({"char", "charoff", "summary"}, attr);
    case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TFOOT:
    case GUMBO_TAG_THEAD:
    case GUMBO_TAG_TR: return in({"char", "charoff"}, attr);
    case GUMBO_TAG_TD: return in({"char", "charoff", "headers"}, attr);
    case GUMBO_TAG_TH: return in({"char", "charoff", "headers", "scope"}, attr);
    // Kept elements without a case end here with the global attributes alone; <area>, for one,
    // loses its href.
    default: return false;
  }
}

// Covers the void elements that kKept lists. Others, such as <input>, get false, so adding one to
// kKept calls for a case here as well.
bool is_void(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_AREA:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_COL:
    case GUMBO_TAG_HR:
    case GUMBO_TAG_IMG:
    case GUMBO_TAG_WBR: return true;
    default: return false;
  }
}

}  // namespace htmlview::policy
