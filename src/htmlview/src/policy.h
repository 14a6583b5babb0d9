// The allow-lists of the cleaner: which elements stay, which are dropped
// with their content, and which attributes an element keeps.
#pragma once

#include <gumbo.h>

#include <string_view>

namespace htmlview::policy {

enum class Fate {
  keep,    // the element and its allowed attributes are written
  unwrap,  // the element goes, its children take its place
  drop,    // the element goes with everything inside it
};

Fate fate(const GumboNode& element);

// Whether `attr` (lower case, as the parser gives it) may stay on `tag`.
bool attribute_allowed(GumboTag tag, std::string_view attr);

// Elements without content or end tag.
bool is_void(GumboTag tag);

}  // namespace htmlview::policy
