// Mailing-list facts from a message's kept headers: whether it is list or
// bulk mail, the list's name and address, and the ways to leave it. Pure
// functions; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sorvaline/translator/translate.h"

namespace sorvaline::translator {

struct ListMeta {
  std::string name;     // display name, never empty
  std::string address;  // a mail address of the list; may be empty
  std::optional<std::string> unsubscribe_url;     // first http(s) entry, as written
  std::optional<std::string> unsubscribe_mailto;  // first mailto entry, query kept
  bool one_click = false;  // List-Unsubscribe-Post asks for one-click

  bool operator==(const ListMeta&) const = default;
};

// None when the headers show no list (no List-Id, List-Unsubscribe or
// List-Post, and a Precedence other than "bulk" or "list").
std::optional<ListMeta> list_meta(const HeaderList& headers);

// True exactly when list_meta gives a result.
bool is_list_mail(const HeaderList& headers);

// The first value in angle brackets, trimmed; none when empty or absent.
std::optional<std::string> angle_value(std::string_view text);

// The address of a "mailto:" link (up to any "?"), not percent-decoded;
// none unless it holds "@" and no space.
std::optional<std::string> mailto_addr(std::string_view text);

}  // namespace sorvaline::translator
