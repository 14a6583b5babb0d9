#include "tovu_app/options.h"
#include "base/decimal.h"

namespace tovu_app {

std::string default_data_dir(const char* xdg, const char* home) {
  if (xdg && *xdg) {
    std::string d = xdg;
    return d.back() == '/' ? d + "tovu-contact" : d + "/tovu-contact";
  }
  if (home) {
    std::string h = home;
    // An empty HOME names no home: joined, it would put the data under "/".
    if (h.empty()) return "";
    if (!h.empty() && h.back() == '/') h.pop_back();
    return h + "/.local/share/tovu-contact";
  }
  return "tovu-contact-data";
}

const std::string& usage_text() {
  static const std::string text =
      "usage: tovu-contact [--headless] [--port N] [--store DIR] [--key PATH]\n"
      "                  [--handle NAME] [--class N] [--form-target C.Z.Y.X]\n"
      "                  [--ttp HOST:PORT] [--allow PUBHEX] [--reach R] [--agent-cmd CMD]\n"
      "                  [--mail-engine PATH]...\n";
  return text;
}

Parsed parse_args(const std::vector<std::string>& argv, const std::string& default_store) {
  Parsed p;
  Args& a = p.args;
  a.store = default_store;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& opt = argv[i];
    bool has_value = i + 1 < argv.size();
    const std::string value = has_value ? argv[i + 1] : std::string();
    // Valued options consume the next argument whatever it looks like.
    auto take = [&] {
      if (has_value) ++i;
      return has_value;
    };
    auto set_opt = [&](std::optional<std::string>& field) {
      if (take()) {
        field = value;
      } else {
        field.reset();
      }
    };
    if (opt == "-h" || opt == "--help") {
      p.kind = Parsed::Kind::help;
      return p;
    } else if (opt == "--headless") {
      a.headless = true;
    } else if (opt == "--port") {
      if (take()) a.port = static_cast<std::uint16_t>(base::parse_decimal<std::uint64_t>(value, 65535).value_or(0));
    } else if (opt == "--store") {
      if (take()) a.store = value;
    } else if (opt == "--key") {
      set_opt(a.key);
    } else if (opt == "--handle") {
      if (take()) a.handle = value;
    } else if (opt == "--class") {
      if (take()) {
        auto c = base::parse_decimal<std::uint64_t>(value, 255);
        if (c && *c != 0) a.page_class = static_cast<std::uint8_t>(*c);
      }
    } else if (opt == "--form-target") {
      set_opt(a.form_target);
    } else if (opt == "--start") {
      if (take()) a.start = value;
    } else if (opt == "--ttp") {
      set_opt(a.ttp);
    } else if (opt == "--allow") {
      if (take()) a.allow.push_back(value);
    } else if (opt == "--relay") {
      set_opt(a.relay);
    } else if (opt == "--reach") {
      set_opt(a.reach);
    } else if (opt == "--relay-store") {
      set_opt(a.relay_store);
    } else if (opt == "--agent-cmd") {
      set_opt(a.agent_cmd);
    } else if (opt == "--mail-engine") {
      set_opt(a.mail_engine);
    } else if (opt == "--bridge-token-file") {
      set_opt(a.bridge_token_file);
    } else if (opt == "--poll") {
      a.poll = take() ? base::parse_decimal<std::uint64_t>(value, UINT64_MAX) : std::nullopt;
    } else if (opt == "--stats-poll") {
      a.stats_poll = take() ? base::parse_decimal<std::uint64_t>(value, UINT64_MAX) : std::nullopt;
    } else {
      p.kind = Parsed::Kind::unknown;
      p.unknown_arg = opt;
      return p;
    }
  }
  return p;
}

}  // namespace tovu_app
