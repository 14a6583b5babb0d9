// Small pieces the reader page and pane share.
#pragma once

#include <string_view>
#include <vector>

namespace mail {

// The page's inline event handlers, exactly as written into the markup;
// its policy admits these and no other.
std::vector<std::string_view> page_handlers();

std::string_view reader_script();

// Blank after trimming Unicode white space.
bool is_blank(std::string_view s);

}  // namespace mail
