// A fresh sealed store in a temporary directory and a fresh Dovecot user
// per test, with helpers to seed the server and read back the mail plane.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "atrest/atrest.h"
#include "dovecot_env.h"
#include "sorvaline/engine_docs.h"
#include "sorvaline/sync/account_sync.h"
#include "sorvaline/sync/actions.h"
#include "testsupport/service.h"
#include "testsupport/temp_dir.h"

namespace tovu_test {

class SyncTest : public ::testing::Test {
 protected:
  // The directory must exist before open_store() builds a path from dir, and the user before the
  // session logs in.
  void SetUp() override {
    dc = Dovecot::from_env(env_var);
    TOVU_NEED_SERVICE(dc.ok, "Dovecot (" << env_var << ")");
    tmp.emplace("syncstore");
    dir = tmp->path;
    open_store();
    user = dc.new_user("sync");
    imap = dc.session(user, dc.pass);
    ASSERT_TRUE(imap) << "cannot log in to the test server";
  }
  void TearDown() override {
    // The store's file lies inside the temporary directory, so the store is let go first.
    store.reset();
    tmp.reset();
  }
  // Also called in the middle of a test to read back what reached the file. The old handle is
  // dropped before the same path is opened again.
  void open_store() {
    store.reset();
    auto ds = tovustore::durable::DurableStore::open(dir + "/store.img", tovustore::durable::StoreMode::Engine);
    ASSERT_TRUE(ds.ok());
    atrest::Key key{};
    // The key is the same on every call (1, 8, 15 and so on), so a reopened store can read what
    // was sealed earlier in the test.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
    store.emplace(std::move(ds.value()), key);
  }

  // The port and the STARTTLS flag change together: implicit TLS takes imaps_port, otherwise the
  // plain port is used with starttls set.
  sorvaline::sync::ServerSettings settings(bool implicit = true) const {
    sorvaline::sync::ServerSettings s;
    s.host = dc.host;
    s.port = implicit ? dc.imaps_port : dc.imap_port;
    s.starttls = !implicit;
    s.user = user;
    s.secret = dc.pass;
    s.ca_file = dc.ca;
    s.io_timeout = std::chrono::milliseconds(10000);
    return s;
  }

  // The account id is fixed, so repeated calls are runs of one account. The result is returned
  // unchecked for the test to judge, and progress holds the latest run's lines only.
  core::Result<sorvaline::sync::SyncOutcome> sync(std::size_t keep = 50, bool implicit = true) {
    sorvaline::sync::SyncRequest r;
    r.account = "acct1";
    r.server = settings(implicit);
    r.keep = keep;
    progress.clear();
    return sorvaline::sync::sync_account(*store, r, [this](const std::string& l) { progress.push_back(l); });
  }

  // Returns void because ASSERT_TRUE needs it; a failed append ends this helper, not the calling
  // test. Lines in extra carry their own CRLF.
  void put(const std::string& box, const std::string& subject, const std::string& from = "ann@example.org",
           const std::string& body = "hello there", const std::string& extra = "") {
    auto st = imap->append(box, "", message(from, subject, body, extra));
    ASSERT_TRUE(st.ok()) << st.error();
  }

  // Folder name -> (coordinate text -> record) for every plane in the table.
  std::map<std::string, std::map<std::string, nlohmann::json>> mail() {
    std::map<std::string, std::map<std::string, nlohmann::json>> out;
    std::map<int, std::string> names;
    auto rec = store->get_record(sorvaline::sync::kFolderTableAt);
    if (rec) {
      auto t = nlohmann::json::parse(atrest::to_string(rec->second), nullptr, false);
      for (const auto& r : t) names[r["index"].get<int>()] = r["name"].get<std::string>();
    }
    for (const auto& at : store->keys()) {
      // The z coordinate of a message record is its folder's index in the table. Records at z 0,
      // such as the drafts one test stores at {70, 0, 0, 9}, are not messages.
      if (at.c != 70 || at.z == 0) continue;
      auto r = store->get_record(at);
      // A plane without a table row is listed as "?" and its number, such as "?200", so a test can
      // notice leftover records.
      std::string folder = names.count(at.z) ? names[at.z] : "?" + std::to_string(at.z);
      out[folder][sorvaline::sync::coord_str(at)] = nlohmann::json::parse(atrest::to_string(r->second), nullptr, false);
    }
    return out;
  }

  static std::vector<std::string> subjects(const std::map<std::string, nlohmann::json>& plane) {
    std::vector<std::string> s;
    for (const auto& [at, j] : plane) s.push_back(j.value("subject", ""));
    std::sort(s.begin(), s.end());
    return s;
  }

  static bool has_line(const sorvaline::sync::SyncOutcome& o, const std::string& part) {
    for (const auto& l : o.lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  // Read in SetUp, so a derived fixture can name another variable in its constructor.
  const char* env_var = "TOVU_DOVECOT_ENV";
  Dovecot dc;
  std::optional<testsupport::TempDir> tmp;
  std::string dir, user;
  std::optional<atrest::AtRest> store;
  std::unique_ptr<sorvaline::imap::Session> imap;
  std::vector<std::string> progress;
};

inline std::string dump_lines(const sorvaline::sync::SyncOutcome& o) {
  std::string s;
  for (const auto& l : o.lines) s += l + "\n";
  return s;
}

}  // namespace tovu_test
