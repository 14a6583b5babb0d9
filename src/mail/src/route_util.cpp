/*
 * Small helpers shared by the mail routes: reading form values, rendering a short note page and
 * building server settings with time limits. Text put into the HTML here is escaped at the point
 * where it is joined in.
 */
#include "mail/route_util.h"

#include <chrono>

#include "base/decimal.h"
#include "core/util.h"
#include "gateway/frame.h"
#include "mail/accounts.h"
#include "sorvaline/text.h"

namespace mail::detail {

std::optional<std::uint8_t> plane_value(std::string_view text) {
  return base::parse_decimal<std::uint8_t>(sorvaline::text::trim(text));
}

std::string note_block(const std::string& note, bool err) {
  if (note.empty()) return {};
  return std::string("<p class=\"") + (err ? "errnote" : "note") + "\">" + core::html_escape(note) + "</p>";
}

// The closing div and body tags end elements that groups_head leaves open, so the two must change
// together.
std::string simple_page(shell::App& app, const std::string& title, const std::string& note, bool err,
                        std::optional<std::uint8_t> folder) {
  std::string back = "/mail";
  if (folder) back += "?folder=" + std::to_string(*folder);
  return gateway::groups_head(app, "mail") + "<main class=\"panel\"><h2>" + core::html_escape(title) + "</h2>" +
         note_block(note, err) + "<p><a href=\"" + core::html_escape(back) + "\">back to mail</a></p></main></div></body>";
}

sorvaline::sync::ServerSettings bounded_server(const Account& a) {
  auto [cred, xoauth2] = secret(a);
  auto s = sorvaline::sync::server(a.host, a.port, a.user, cred, true, xoauth2);
  // An account without TLS on connect asks for STARTTLS, as its sync does.
  if (!a.tls) s.starttls = true;
  // These limits keep a request from waiting on a silent server without end.
  s.connect_timeout = std::chrono::seconds(10);
  s.io_timeout = std::chrono::seconds(15);
  s.command_timeout = std::chrono::seconds(30);
  return s;
}

std::string form_get(const Form& form, const char* key) {
  auto it = form.find(key);
  return it == form.end() ? std::string() : it->second;
}

// Sizes are counted in bytes, for keys as well as values: 1024 passes, 1025 does not.
bool over_long(const Form& form) {
  constexpr std::size_t kMaxField = 1024;
  for (const auto& [k, v] : form)
    if (k.size() > kMaxField || v.size() > kMaxField) return true;
  return false;
}

}  // namespace mail::detail
