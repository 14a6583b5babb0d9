/*
 * Decides from a message's headers whether it is list or bulk mail and, if so, gathers a name, an
 * address and the ways to unsubscribe. Headers are first indexed by lower-cased name, and four of
 * them decide whether there is a result at all. The unsubscribe entries are read before the
 * address is chosen, because their mailto is one of its fallbacks, and the address in turn stands
 * in for a missing name.
 */
#include "sorvaline/translator/list_meta.h"

#include <map>

#include "text_util.h"

namespace sorvaline::translator {
namespace {

std::string_view strip_chars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// A loose test, not a syntax check: "@" anywhere and no space is enough.
bool usable_address(std::string_view s) {
  return !s.empty() && s.find('@') != std::string_view::npos && s.find(' ') == std::string_view::npos;
}

}  // namespace

std::optional<std::string> angle_value(std::string_view text) {
  const std::size_t lt = text.find('<');
  if (lt == std::string_view::npos) return std::nullopt;
  const std::size_t gt = text.find('>', lt + 1);
  if (gt == std::string_view::npos) return std::nullopt;
  const auto inner = text::trim_ws(text.substr(lt + 1, gt - lt - 1));
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

std::optional<std::string> mailto_addr(std::string_view text) {
  if (!text::starts_with_ci(text, "mailto:")) return std::nullopt;
  std::string_view rest = text.substr(7);
  rest = rest.substr(0, rest.find('?'));
  rest = text::trim_ws(rest);
  if (!usable_address(rest)) return std::nullopt;
  return std::string(rest);
}

std::optional<ListMeta> list_meta(const HeaderList& headers) {
  std::map<std::string, std::string> by_name;
  // A repeated header overwrites the earlier one, so the last value counts.
  for (const auto& [name, value] : headers) by_name[text::ascii_lower(name)] = value;
  auto get = [&](const char* name) -> std::string {
    auto it = by_name.find(name);
    return it == by_name.end() ? std::string() : std::string(text::trim_ws(it->second));
  };
  const std::string id = get("list-id");
  const std::string unsub = get("list-unsubscribe");
  const std::string post = get("list-post");
  const std::string precedence = text::ascii_lower(get("precedence"));
  if (id.empty() && unsub.empty() && post.empty() && precedence != "bulk" && precedence != "list")
    return std::nullopt;

  ListMeta meta;
  std::optional<std::string> bracketed = angle_value(id);
  if (bracketed) {
    meta.name = std::string(strip_chars(text::trim_ws(std::string_view(id).substr(0, id.find('<'))), "\""));
  } else {
    // No filled "<...>" pair: stray brackets are peeled off the ends, so "<dev.b.org" becomes
    // "dev.b.org".
    meta.name = std::string(strip_chars(id, "<>"));
  }

  std::string_view rest = unsub;
  while (true) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    piece = text::trim_ws(strip_chars(text::trim_ws(piece), "<>"));
    if (piece.size() >= 7) {
      if (text::starts_with_ci(piece, "mailto:")) {
        // The first mailto and the first web link win; later ones are passed over.
        if (!meta.unsubscribe_mailto) meta.unsubscribe_mailto = std::string(piece);
      } else if (text::starts_with_ci(piece, "http://") ||
                 (piece.size() >= 8 && text::starts_with_ci(piece, "https://"))) {
        if (!meta.unsubscribe_url) meta.unsubscribe_url = std::string(piece);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }

  // A List-Post of "NO" fails both this test and the next, and the address falls through to the
  // unsubscribe mailto, then the bracketed id.
  if (auto inner = angle_value(post); inner && mailto_addr(*inner)) {
    meta.address = *mailto_addr(*inner);
  } else if (auto a = mailto_addr(post)) {
    meta.address = *a;
  } else if (meta.unsubscribe_mailto && mailto_addr(*meta.unsubscribe_mailto)) {
    meta.address = *mailto_addr(*meta.unsubscribe_mailto);
  } else if (bracketed && usable_address(*bracketed)) {
    meta.address = *bracketed;
  }

  // An id of just "<dev.b.org>" leaves the name empty here, so the address is used, not the id.
  if (meta.name.empty()) meta.name = meta.address.empty() ? "bulk mail" : meta.address;
  auto one_click = by_name.find("list-unsubscribe-post");
  meta.one_click = one_click != by_name.end() && text::contains_ci(one_click->second, "one-click");
  return meta;
}

bool is_list_mail(const HeaderList& headers) { return list_meta(headers).has_value(); }

}  // namespace sorvaline::translator
