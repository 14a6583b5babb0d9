// A small absolute-URL splitter: enough to judge where a link goes.
// It refuses anything holding white space or control characters, so a URL
// that passes can be handed to another program as one plain argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct Url {
  std::string scheme;  // lower-cased
  std::string host;    // lower-cased; IPv6 literals keep their brackets
  std::string rest;    // everything after the authority (or after "scheme:")
};

std::optional<Url> parse_url(std::string_view text);

}  // namespace shell
