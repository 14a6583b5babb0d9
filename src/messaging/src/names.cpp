/*
 * Decides which handles are acceptable, and reduces a handle to a form in which look-alikes
 * compare equal. handle_refusal is the strict gate and gives a reason or nothing. handle_skeleton
 * is lenient: it repairs bad UTF-8, trims, folds case and then asks ICU for the confusable
 * skeleton. When an ICU step fails, the text from the step before it is used instead.
 */
#include "messaging/names.h"

#include <memory>

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/uspoof.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "base/utf8.h"

namespace messaging {
namespace {

// One checker for the process: ICU's spoof checker is safe to share for
// skeletons once made.
const USpoofChecker* spoof_checker() {
  // The static is set once, on first use. A failed open is kept too, as null, and handle_skeleton
  // then stops at folded text for the life of the process.
  static const USpoofChecker* checker = [] {
    UErrorCode err = U_ZERO_ERROR;
    USpoofChecker* sc = uspoof_open(&err);
    return U_FAILURE(err) ? nullptr : sc;
  }();
  return checker;
}

// The default-ignorable property catches what the categories miss: U+3164 (Hangul filler) counts
// as a letter but shows as blank. An ordinary space passes.
bool invisible(UChar32 cp) {
  const auto type = u_charType(cp);
  return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
         type == U_PARAGRAPH_SEPARATOR || u_hasBinaryProperty(cp, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

std::string fold_case(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &err),
                                                           &ucasemap_close);
  if (U_FAILURE(err)) return std::string(s);
  // Folding can lengthen text, hence the room of three times the size plus four. Should that still
  // be too little, ICU reports a failure and the text comes back unfolded.
  std::string out(s.size() * 3 + 4, '\0');
  err = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8FoldCase(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                                    static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return std::string(s);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::optional<std::string> handle_refusal(std::string_view handle) {
  if (!base::valid_utf8(handle)) return "a handle must be UTF-8 text";
  for (std::size_t i = 0; i < handle.size();) {
    UChar32 cp;
    U8_NEXT(handle.data(), i, handle.size(), cp);
    if (cp < 0 || invisible(cp)) return "a handle may not hold control, format or invisible characters";
  }
  return std::nullopt;
}

std::string handle_skeleton(std::string_view handle) {
  const std::string folded = fold_case(base::trim_unicode(base::utf8_lossy(handle)));
  const USpoofChecker* sc = spoof_checker();
  if (!sc) return folded;
  UErrorCode err = U_ZERO_ERROR;
  std::string out(folded.size() * 4 + 16, '\0');
  int32_t n = uspoof_getSkeletonUTF8(sc, 0, folded.data(), static_cast<int32_t>(folded.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    // On overflow n holds the full length needed, so the second call fits exactly. ICU then only
    // warns that there is no room for a terminating zero, and U_FAILURE does not count a warning.
    out.assign(static_cast<std::size_t>(n), '\0');
    err = U_ZERO_ERROR;
    n = uspoof_getSkeletonUTF8(sc, 0, folded.data(), static_cast<int32_t>(folded.size()), out.data(), n, &err);
  }
  if (U_FAILURE(err)) return folded;
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace messaging
