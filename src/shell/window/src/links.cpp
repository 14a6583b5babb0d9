#include "shell/links.h"

#include <cstdio>

#include "core/proc/proc.h"
#include "core/util.h"
#include "shell/url.h"

namespace shell {

Navigation navigation_decision(std::string_view url) {
  const auto parsed = parse_url(url);
  if (!parsed) return Navigation::refuse;
  if (parsed->host == "127.0.0.1" || parsed->host == "localhost") return Navigation::allow;
  if (parsed->scheme == kInternalScheme) return Navigation::allow;
  if (parsed->scheme == "http" || parsed->scheme == "https") return Navigation::hand_off;
  return Navigation::refuse;
}

bool filter_navigation(std::string_view url) {
  switch (navigation_decision(url)) {
    case Navigation::allow:
      return true;
    case Navigation::hand_off:
      std::fprintf(stderr, "tovu-contact: external link handed to the system browser: %.*s\n",
                   static_cast<int>(url.size()), url.data());
      (void)core::proc::spawn_detached({"xdg-open", std::string(url)});
      return false;
    case Navigation::refuse:
      return false;
  }
  return false;
}

std::string open_external_page(std::string_view url) {
  struct Opener {
    const char* name;
    std::vector<std::string> argv;
  };
  const std::string u(url);
  const Opener openers[] = {
      {"xdg-open", {"xdg-open", u}},
      {"gio", {"gio", "open", u}},
      {"sensible-browser", {"sensible-browser", u}},
  };
  std::string note, block;
  for (const auto& opener : openers) {
    if (core::proc::spawn_detached(opener.argv).ok()) {
      note = std::string("handed to your browser (") + opener.name +
             ") \xE2\x80\x94 this app did not open it.";
      break;
    }
  }
  if (note.empty()) {
    note = "no browser opener was found on this desktop \xE2\x80\x94 the address is below.";
    block = "<p class=url>" + core::html_escape(url) + "</p>";
  }
  return "<!doctype html><meta charset=utf-8><meta name=color-scheme content=\"dark light\">"
         "<title>opened \xE2\x80\x94 TOVU Zedazur</title><style>"
         "body{font:16px/1.5 system-ui,sans-serif;max-width:44rem;margin:2.5rem auto;"
         "padding:0 1rem}.url{font-family:ui-monospace,monospace;font-size:.85rem;"
         "word-break:break-all;background:rgba(127,127,127,.14);padding:.6rem;"
         "border-radius:8px}a{color:inherit}</style>"
         "<h1 style=\"font-size:1.05rem\">link handed off</h1><p>" +
         core::html_escape(note) + "</p>" + block + "<p><a href=\"/mail\">back to mail</a></p>";
}

}  // namespace shell
