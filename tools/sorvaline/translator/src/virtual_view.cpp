/*
 * Tells from a folder's name and attributes whether it is one of four Gmail-style views; a Gmail
 * sign alone is not enough.
 */
#include "sorvaline/translator/virtual_view.h"

#include "text_util.h"

namespace sorvaline::translator {

bool is_virtual_view(std::string_view name, const std::vector<std::string>& attrs) {
  bool gmail_like = name.starts_with("[Gmail]") || name.starts_with("[Google Mail]");
  for (const auto& a : attrs) {
    // Leading backslashes are dropped, so "\All" and "all" both count as the sign.
    std::string_view v = a;
    while (!v.empty() && v.front() == '\\') v.remove_prefix(1);
    if (text::ascii_lower(v) == "all") gmail_like = true;
  }
  if (!gmail_like) return false;
  const std::size_t slash = name.rfind('/');
  const std::string last =
      text::ascii_lower(text::trim_ws(slash == std::string_view::npos ? name : name.substr(slash + 1)));
  return last == "chats" || last == "starred" || last == "all mail" || last == "important";
}

}  // namespace sorvaline::translator
