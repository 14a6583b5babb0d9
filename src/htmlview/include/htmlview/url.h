// How a browser reads the scheme of a URL written into a page, so that a
// filter decides on what the web view will actually request rather than on
// the text as it looks.
//
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace htmlview {

// The value as a URL parser sees it: leading and trailing C0 controls and
// spaces cut (nothing else: a no-break space is part of the URL), then every
// tab, line feed and carriage return removed.
std::string url_input(std::string_view value);

// The lower-cased scheme of an absolute URL, or nothing for a relative
// reference (which the page would resolve against the gateway).
std::optional<std::string> url_scheme(std::string_view value);

// An http or https URL with a non-empty host.
bool is_web_url(std::string_view value);

// A data: URL whose media type is an image type ("data:image/png;...").
bool is_data_image(std::string_view value);

}  // namespace htmlview
