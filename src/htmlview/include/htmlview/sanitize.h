// Message HTML made safe to place inside a gateway page.
//
// The input is parsed the way the web view parses it (an HTML5 fragment in
// a <div>), walked against fixed allow-lists of elements and attributes,
// and written out again by our own serialiser, so the result re-parses to
// the same tree: balanced, no raw-text or foreign elements, every text and
// attribute escaped. Links go through GET /open; remote pictures go through
// GET /mail/img only when the caller asks for them, and are otherwise held
// back so that opening a message sends nothing anywhere.
//
// Pure and stateless; safe on any number of threads. Never fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace htmlview {

enum class Images {
  hold,  // remote picture sources are removed (counted in `held`)
  load,  // remote picture sources point at /mail/img?u=...
};

struct Cleaned {
  std::string html;
  std::size_t held = 0;  // remote pictures left out under Images::hold
};

Cleaned clean(std::string_view html, Images images);

// clean() with remote pictures held back.
std::string sanitize(std::string_view html);

}  // namespace htmlview
