// The plain-text body's link marking, on its own so that what only needs
// it (the fuzz target) links no more than the text helpers.
#pragma once

#include <string>
#include <string_view>

namespace mail {

// The plain-text body as HTML: escaped, with every lower-case http:// or
// https:// address made a link through GET /open.
std::string linkify(std::string_view text);

}  // namespace mail
