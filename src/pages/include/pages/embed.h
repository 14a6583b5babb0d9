// The embed check of the publish form: the first thing in a page's HTML
// that would make a reader's browser load something from elsewhere the
// moment the page opens (a remote picture, a frame, a style sheet, a
// redirect, a form that posts to another origin).
//
// A byte scanner, not an HTML parser: it is deliberately strict on what
// it recognises and lets everything else through (inline scripts and
// styles, relative links, ordinary http(s) links). The page policy of the
// page view blocks loads again at render time. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pages {

// Nothing when the page loads nothing by itself, else a short phrase
// naming the first offence ("a img whose src is not inline data").
std::optional<std::string> external_embed(std::string_view html);

}  // namespace pages
