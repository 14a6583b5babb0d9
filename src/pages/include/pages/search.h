// The search page: the mail section (from the mail client, when it has
// registered one) and the page directory, made of this program's own
// listings and of every configured relay's index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.h"

namespace pages {

struct Hit {
  std::string coord, host, title, summary, sha256;
  std::uint64_t ts = 0;
  bool own = false;  // from this program's own listings
  bool rated = false;
  double avg = 0;
  std::uint64_t count = 0;
};

// A listing object as a hit (missing or mistyped fields read as empty/0).
Hit read_hit(const nlohmann::json& j, bool own);

// De-duplicated (sha256, else coord|host; first wins), newest first
// (stable), then filtered: the field's text (title, host, else summary)
// Unicode-lower-cased contains q lower-cased; an empty q keeps all.
std::vector<Hit> select_hits(std::vector<Hit> hits, const std::string& field, const std::string& q);

// Every character but an ASCII letter or digit as a JavaScript escape.
std::string js_string_escape(const std::string& s);

// One hit's list item. Only own listings link to the page view: another
// host's coordinate names a seat of its store, not of ours.
std::string hit_html(const Hit& h, const std::string& dot_class);

std::string render_search(shell::App& app, const std::string& field, const std::string& q);

}  // namespace pages
