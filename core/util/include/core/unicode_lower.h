// Unicode lower-casing (root locale, full case mapping) of UTF-8 text, for
// the case-insensitive searches of the page directory. Invalid UTF-8 is
// read with replacement characters. Thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace core {

std::string unicode_lower(std::string_view utf8);

}  // namespace core
