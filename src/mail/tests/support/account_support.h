// Test support for the program tests of mail actions on a real account:
// the program with an account on the test Dovecot, the forms it posts, the
// folders and rows its pages list, and the server as the test's own IMAP
// session reads it.
#pragma once

#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "atrest/atrest.h"
#include "dovecot_env.h"
#include "program_support.h"
#include "sorvaline/cli.h"
#include "sorvaline/engine_docs.h"
#include "tovustore/durable.h"

namespace mailtest {

using json = nlohmann::json;

// The rows GET /mail lists for a folder: subject -> coordinate.
inline std::map<std::string, std::string> listed(const Running& p, int z) {
  std::string html = p.body("/mail?folder=" + std::to_string(z));
  static const std::regex row(
      "msg=(70\\.[0-9]+\\.[0-9]+\\.[0-9]+)\"><div class=\"from\">(?:<span[^>]*></span>)?[^<]*</div><div "
      "class=\"subj\">([^<]*)");
  std::map<std::string, std::string> out;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it)
    out[(*it)[2]] = (*it)[1];
  return out;
}

struct FolderCount {
  int folder = 0, count = 0, unread = 0;
};
inline std::map<std::string, FolderCount> counts_of(const Running& p) {
  std::map<std::string, FolderCount> out;
  json j = json::parse(p.body("/mail/counts"), nullptr, false);
  if (!j.is_object()) return out;
  for (const auto& f : j["folders"])
    out.emplace(f["name"].get<std::string>(), FolderCount{f["folder"], f["count"], f["unread"]});
  return out;
}

// The identity the reader's pane puts into the open message's forms (a
// note in the link keeps the reader from marking it read).
inline std::string ident_of(const Running& p, const std::string& coord) {
  std::string z = coord.substr(3, coord.find('.', 3) - 3);
  std::string html = p.body("/mail?folder=" + z + "&msg=" + coord + "&note=x");
  std::smatch m;
  if (std::regex_search(html, m, std::regex("name=\"ident\" value=\"([0-9a-f]{16})\""))) return m[1];
  return "";
}

inline std::string post(const Running& p, const std::string& path, const std::vector<std::string>& fields) {
  std::vector<std::string> args;
  for (const auto& f : fields) args.insert(args.end(), {"--data-urlencode", f});
  args.push_back(p.base + path);
  return p.curl(args);
}

// Messages of a server folder matching an IMAP search.
inline long on_server(const tovu_test::Dovecot& dc, const std::string& user, const std::string& folder,
               const std::string& criteria = "ALL") {
  auto s = dc.session(user, dc.pass);
  if (!s || !s->select(folder)) return -1;
  auto r = s->uid_search(criteria);
  return r ? static_cast<long>(r->size()) : -1;
}

// A running program with one account on the test server, saved through the
// settings form; its first sync trusts the test CA through SSL_CERT_FILE.
// `port`: another way to the server than its own (a proxy), 0 for none.
inline std::optional<Running> with_account(const tovu_test::Dovecot& dc, const std::string& data, const std::string& user,
                                           std::uint16_t port = 0) {
  auto p = Running::start(data, {"SSL_CERT_FILE=" + dc.ca});
  if (!p) return p;
  std::string a = post(*p, "/mail/settings",
                       {"name=work", "host=" + dc.host, "port=" + std::to_string(port ? port : dc.imaps_port),
                        "user=" + user, "pass=" + dc.pass, "tls=on"});
  EXPECT_EQ(p->location(a).rfind("/mail?folder=", 0), 0u) << a;
  return p;
}

// The spam settings' allowed list (or blocked list) gets an entry, written
// with the program's own key while it is stopped.
inline void allow_domain(const std::string& data, const std::string& domain, bool block = false) {
  auto key = sorvaline::key_from_env(seed_of(data).c_str());
  ASSERT_TRUE(key.ok()) << key.error();
  auto s = tovustore::durable::DurableStore::open(data + "/store.img");
  ASSERT_TRUE(s.ok()) << s.error().display();
  atrest::AtRest store(std::move(*s), *key);
  auto settings = sorvaline::sync::spam_settings(store);
  (block ? settings.blocked : settings.allowed).push_back(domain);
  ASSERT_TRUE(sorvaline::sync::save_spam_settings(store, settings).ok());
  ASSERT_TRUE(store.flush().ok());
}

// The same for the blocked list.
inline void block_address(const std::string& data, const std::string& address) { allow_domain(data, address, true); }

inline json dumped(const std::string& data, const std::string& coord) {
  auto out = run_sorvaline(data, {"--dump", coord});
  std::size_t brace = out.out.find('{');
  return brace == std::string::npos ? json() : json::parse(out.out.substr(brace), nullptr, false);
}

}  // namespace mailtest
