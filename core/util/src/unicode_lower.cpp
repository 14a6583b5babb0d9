/*
 * Lower-cases UTF-8 text through ICU under the root locale, so the result doesn't vary with the
 * machine's language.
 */
#include "core/unicode_lower.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace core {

std::string unicode_lower(std::string_view utf8) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace core
