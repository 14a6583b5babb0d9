// Small pieces the mail pages share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "core/util.h"
#include "gateway/frame.h"
#include "mail/pages.h"

namespace mail::pages {

inline std::string esc(std::string_view s) { return core::html_escape(s); }

// "?folder=N", or "" without a folder.
inline std::string folder_query(std::optional<std::uint8_t> folder) {
  return folder ? "?folder=" + std::to_string(*folder) : std::string();
}
// "&folder=N", or "" without a folder.
inline std::string folder_param(std::optional<std::uint8_t> folder) {
  return folder ? "&folder=" + std::to_string(*folder) : std::string();
}

// `<{tag} class="note|errnote">text</{tag}>`, or "" without a note.
inline std::string note_box(const std::optional<PageNote>& note, const char* tag) {
  if (!note) return {};
  return std::string("<") + tag + " class=\"" + (note->second ? "errnote" : "note") + "\">" + esc(note->first) +
         "</" + tag + ">";
}

// Empty after trimming Unicode white space.
inline bool blank(std::string_view s) { return base::trim_unicode(s).empty(); }

}  // namespace mail::pages
