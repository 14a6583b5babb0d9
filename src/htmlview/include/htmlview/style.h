// The style attribute of message HTML, reduced to declarations that can
// only change how the message's own text and boxes look.
//
// Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace htmlview {

// Parses `value` as a list of CSS declarations and keeps those whose
// property is on the allow-list and whose value is made of keywords,
// numbers with units, hex colours, strings, commas and slashes, and the
// colour functions rgb(), rgba(), hsl() and hsla() over numbers. Every
// other function (url(), image-set(), expression(), var() ...), any CSS
// escape or comment, at-rules and positioning are dropped. The result is
// the kept declarations re-serialised as "name:value" joined by ";",
// empty when nothing is kept (the caller then drops the attribute).
std::string clean_style(std::string_view value);

}  // namespace htmlview
