// Each stored message is read for the few top-level keys the sync matches
// on; the big "html" and "text" values are skipped, not parsed, which keeps
// a no-change resync fast.
#include "stored.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "sorvaline/mail_plane.h"
#include "sorvaline/sync/account_sync.h"

namespace sorvaline::sync::detail {
namespace {

using json = nlohmann::json;

// Skips one JSON value starting at `i`; false when the text is malformed.
// Strings are skipped with memchr, so the big "html" and "text" values cost
// little more than a memory scan.
bool skip_value(std::string_view s, std::size_t& i, int depth = 0) {
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  ws();
  if (i >= s.size() || depth > 64) return false;
  char c = s[i];
  if (c == '"') {
    ++i;
    for (;;) {
      const void* q = std::memchr(s.data() + i, '"', s.size() - i);
      if (!q) return false;
      std::size_t at = static_cast<const char*>(q) - s.data();
      std::size_t bs = 0;
      while (at > i + bs && s[at - 1 - bs] == '\\') ++bs;
      i = at + 1;
      if (bs % 2 == 0) return true;
    }
  }
  if (c == '{' || c == '[') {
    char close = c == '{' ? '}' : ']';
    ++i;
    ws();
    if (i < s.size() && s[i] == close) {
      ++i;
      return true;
    }
    for (;;) {
      if (c == '{') {
        if (!skip_value(s, i, depth + 1)) return false;  // key
        ws();
        if (i >= s.size() || s[i] != ':') return false;
        ++i;
      }
      if (!skip_value(s, i, depth + 1)) return false;
      ws();
      if (i >= s.size()) return false;
      if (s[i] == ',') {
        ++i;
        continue;
      }
      if (s[i] == close) {
        ++i;
        return true;
      }
      return false;
    }
  }
  std::size_t b = i;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\n' && s[i] != '\r' &&
         s[i] != '\t')
    ++i;
  return i > b;
}

// Reads the top-level keys the sync matches on; every other value is
// skipped unparsed. Nothing when the body is not a JSON object.
bool pick(std::string_view s, StoredMsg& m) {
  std::size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  ws();
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  ws();
  if (i < s.size() && s[i] == '}') return true;
  std::optional<std::string> account, host, user, folder;
  std::optional<uint32_t> validity;
  for (;;) {
    std::size_t kb = i;
    if (!skip_value(s, i)) return false;
    std::string_view key = s.substr(kb, i - kb);
    ws();
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    ws();
    std::size_t vb = i;
    if (!skip_value(s, i)) return false;
    std::string_view val = s.substr(vb, i - vb);
    bool wanted = key == "\"uid\"" || key == "\"flags\"" || (key.size() > 5 && key.substr(1, 4) == "src_");
    if (wanted) {
      json v = json::parse(val, nullptr, false);
      auto text = [&](std::optional<std::string>& into) {
        if (v.is_string()) into = v.get<std::string>();
      };
      if (key == "\"uid\"") {
        m.uid.reset();
        if (v.is_number_unsigned()) m.uid = static_cast<uint32_t>(v.get<uint64_t>());
      } else if (key == "\"flags\"") {
        m.flags.clear();
        if (v.is_array())
          for (const auto& f : v)
            if (f.is_string()) m.flags.push_back(f.get<std::string>());
      } else if (key == "\"src_account\"") {
        text(account);
      } else if (key == "\"src_host\"") {
        text(host);
      } else if (key == "\"src_user\"") {
        text(user);
      } else if (key == "\"src_folder\"") {
        text(folder);
      } else if (key == "\"src_uidvalidity\"" && v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) {
        validity = static_cast<uint32_t>(v.get<uint64_t>());
      }
    }
    ws();
    if (i >= s.size()) return false;
    if (s[i] == ',') {
      ++i;
      ws();
      continue;
    }
    if (s[i] != '}') return false;
    if (host && user && folder) {
      m.src = SourceFolder{normal_host(*host), *user, *folder, validity};
    } else if (account && folder) {
      m.old_src = StoredMsg::OldSource{*account, *folder, validity};
    }
    return true;
  }
}

}  // namespace

StoredMsg read_stored(const atrest::AtRest& store, const tovucoords::Czyx& at) {
  StoredMsg m;
  m.at = at;
  auto rec = store.read_record(at);
  if (!rec || rec->state == atrest::BodyState::unopened) return m;
  std::string_view body(reinterpret_cast<const char*>(rec->body.data()), rec->body.size());
  if (!pick(body, m)) {
    StoredMsg bad;
    bad.at = at;
    return bad;
  }
  m.readable = true;
  return m;
}

std::vector<StoredMsg> scan_mail_plane(const atrest::AtRest& store) {
  std::vector<StoredMsg> out;
  for (const auto& at : store.keys()) {
    if (!is_message_at(at)) continue;
    out.push_back(read_stored(store, at));
  }
  return out;
}

}  // namespace sorvaline::sync::detail
