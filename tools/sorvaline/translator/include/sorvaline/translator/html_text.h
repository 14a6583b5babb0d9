// HTML to readable plain text: tags dropped (block tags become line
// breaks, script and style elements vanish), character references
// resolved, blank lines folded. Linear in the input; never fails.
#pragma once

#include <string>
#include <string_view>

namespace sorvaline::translator {

std::string html_to_text(std::string_view html);

// The line clean-up of html_to_text: trailing white space removed, runs of
// empty lines folded to one, empty lines at both ends dropped, lines joined
// with "\n".
std::string tidy_whitespace(std::string_view text);

}  // namespace sorvaline::translator
