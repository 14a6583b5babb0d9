#include "gateway/desktop_routes.h"

#include "base/decimal.h"
#include "base/utf8.h"

namespace gateway {
namespace {

void badge(Ctx& c) {
  std::uint64_t n = parse_badge_count(c.q("n"));
  if (c.app.desktop.set_badge) c.app.desktop.set_badge(n);
  respond_no_content(c.req);
}

void notify(Ctx& c) {
  // t is the title here: a page reaches this route with the cookie.
  if (c.app.desktop.notify) c.app.desktop.notify(c.q("t"), c.q("b"));
  respond_no_content(c.req);
}

}  // namespace

std::uint64_t parse_badge_count(const std::string& text) {
  std::string_view s = base::trim_unicode(text);
  if (s.size() - (s.starts_with('+') ? 1 : 0) > 20) return 0;
  return base::parse_decimal<std::uint64_t>(s).value_or(0);
}

void add_desktop_routes(Routes& routes) {
  routes.get_action("/badge", badge);
  routes.get_action("/notify", notify);
}

}  // namespace gateway
