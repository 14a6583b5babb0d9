// A read that fails at a read-modify-write site is never taken as "absent":
// each site refuses with a clear error and the store files stay as they
// were, byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>

#include "sorvaline/engine_docs.h"
#include "sorvaline/mail_plane.h"
#include "sorvaline/records.h"
#include "sorvaline/spam/store.h"
#include "sorvaline/sync/folder_plan.h"
#include "testsupport/temp_dir.h"
#include "tovustore/fault.h"

namespace sv = sorvaline::sync;
namespace td = tovustore::durable;

namespace {

// Maps each file name to its full bytes, so comparing two snapshots catches a file added, removed
// or changed.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(e.path(), std::ios::binary);
    files[e.path().filename().string()] = std::string((std::istreambuf_iterator<char>(in)), {});
  }
  return files;
}

struct Site {
  const char* name;
  std::function<core::Status(atrest::AtRest&)> run;
};

// Only the read inside build_plan matters here, so the rows are dropped and just the error is
// passed on. A table wrongly taken as absent would let the plan succeed.
core::Status plan(atrest::AtRest& s) {
  std::vector<std::string> lines;
  auto p = sv::build_plan(s, {{"INBOX", {}}, {"New", {}}}, "a1", lines);
  if (!p.ok()) return p.take_error();
  return core::ok();
}

TEST(ReadFaults, EveryRewriteRefusesAndLeavesTheFilesAlone) {
  const Site sites[] = {
      {"accounts document", [](atrest::AtRest& s) {
         return sorvaline::docs::rewrite_page(s, sv::kAccountsAt, "mail accounts", "mail-accounts", "{}");
       }},
      {"rules record", [](atrest::AtRest& s) {
         return sorvaline::docs::rewrite_engine_record(s, sv::kRulesAt, "mail rules", "mail-rules", "[]");
       }},
      {"spam settings", [](atrest::AtRest& s) { return sv::save_spam_settings(s, {}); }},
      {"folder table", plan},
      {"spam model training", [](atrest::AtRest& s) {
         // Training returns a result with a value, which is reduced to a plain status to fit Site.
         auto m = sorvaline::spam::train(s, "cheap pills now", "offer", true);
         return m.ok() ? core::ok() : core::Status(m.take_error());
       }},
  };
  for (const Site& site : sites) {
    SCOPED_TRACE(site.name);
    testsupport::TempDir tmp("readfault");
    const std::string dir = tmp.path;
    const std::string image = dir + "/store.img";
    {
      // This first store lives only in the inner block, so it is closed before the same image is
      // opened again.
      auto ds = td::DurableStore::open(image);
      ASSERT_TRUE(ds.ok());
      atrest::AtRest s(std::move(ds.value()), atrest::Key{});
      // Every record that a site rewrites is stored beforehand, so treating it as absent would be
      // a wrong answer and not a harmless one.
      ASSERT_TRUE(sorvaline::docs::put_page(s, sv::kAccountsAt, "mail accounts", "mail-accounts",
                                            R"({"accounts":[{"id":"a1"}]})").ok());
      ASSERT_TRUE(sorvaline::docs::put_engine_record(s, sv::kRulesAt, "mail rules", "mail-rules", "[1]").ok());
      ASSERT_TRUE(sv::save_spam_settings(s, {}).ok());
      ASSERT_TRUE(sorvaline::docs::put_page(s, sv::kFolderTableAt, "mail folders", "mail-folders",
                                            R"([{"index":1,"name":"INBOX","attrs":[]}])").ok());
      ASSERT_TRUE(sorvaline::spam::train(s, "hello friend", "lunch", false).ok());
      // In the image, so reading them means reading the file.
      ASSERT_TRUE(s.checkpoint().ok());
    }
    auto ds = td::DurableStore::open(image);
    ASSERT_TRUE(ds.ok());
    atrest::AtRest s(std::move(ds.value()), atrest::Key{});
    // Taken after the reopening, so whatever opening does to the files is not blamed on the site.
    // The hook is set later still, which lets the opening itself read normally.
    const auto before = snapshot(dir);
    td::set_fault_hook([](td::FileOp op, const std::string&, std::size_t) {
      td::FaultAction a;
      // Reads alone fail. Writes would still go through, so a site that carried on regardless
      // would show up in the second snapshot.
      if (op == td::FileOp::Read) a.fail_errno = EIO;
      return a;
    });
    auto st = site.run(s);
    // The hook is set through a free function and outlives this scope. It is cleared before the
    // assertions because a failing ASSERT returns at once and would leave it active for later
    // tests.
    td::set_fault_hook(nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find("could not be read"), std::string::npos) << st.error();
    EXPECT_NE(st.error().find("left untouched"), std::string::npos) << st.error();
    // The kind must stay io, so that a caller can tell a failed read from bad input without
    // parsing the text.
    EXPECT_EQ(st.kind(), core::ErrorKind::io) << st.error();
    EXPECT_EQ(snapshot(dir), before);
  }
}

}  // namespace
