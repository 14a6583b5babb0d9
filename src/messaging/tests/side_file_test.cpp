#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "atrest/sidecar.h"
#include "core/fs.h"
#include "mtest/fixture.h"

using namespace messaging;

namespace {

InboxEntry line(int i) {
  return InboxEntry{"message", "3.1.1." + std::to_string(i), "s", "in", "a", "b", std::uint64_t(i), "t", {}, {}};
}

std::string read(const std::string& path) { return core::read_file(path).value_or(""); }

}  // namespace

TEST(SideFiles, ConcurrentAdditionsLeaveTheNewestCopyOnDisk) {
  mtest::Fixture f;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) add_inbox(*f.m, line(t * 100 + i));
    });
  for (auto& t : ts) t.join();
  auto loaded = f.reload();
  EXPECT_FALSE(loaded.inbox_unusable);
  EXPECT_EQ(loaded.inbox, *f.m->inbox.lock());
  EXPECT_EQ(loaded.inbox.size(), kInboxCap);
  // Sealed: the file is 32 bytes longer than its JSON and starts TXR1.
  std::string bytes = read(f.dir + "/inbox.json");
  EXPECT_EQ(bytes.substr(0, 4), "TXR1");
  EXPECT_EQ(bytes.size(), inbox_json(loaded.inbox).size() + 32);
  EXPECT_EQ(std::filesystem::status(f.dir + "/inbox.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(SideFiles, InboxKeepsTheNewest200AfterAnAddition) {
  mtest::Fixture f;
  Inbox big;
  for (int i = 0; i < 250; ++i) big.push_back(line(i));
  ASSERT_TRUE(core::write_file_atomic(f.dir + "/inbox.json", inbox_json(big)).ok());  // plain, as of old
  auto loaded = f.reload();
  ASSERT_EQ(loaded.inbox.size(), 250u);
  Messaging m(*f.app, std::move(loaded));
  add_inbox(m, line(999));
  auto now = f.reload().inbox;
  ASSERT_EQ(now.size(), 200u);
  EXPECT_EQ(now[0].coord, "3.1.1.999");
  EXPECT_EQ(now[199].coord, "3.1.1.198");
  EXPECT_EQ(read(f.dir + "/inbox.json").substr(0, 4), "TXR1");
}

TEST(SideFiles, AnUnusableFileIsKeptAsideBeforeTheFirstRewrite) {
  mtest::Fixture f;
  const std::string junk = "[{\"title\":\"t\"}]";  // lacks coord and sha256
  ASSERT_TRUE(core::write_file_atomic(f.dir + "/peers.json", junk).ok());
  auto loaded = f.reload();
  ASSERT_TRUE(loaded.peers_unusable);
  Messaging m(*f.app, std::move(loaded));
  // Nothing moves until something rewrites the file.
  EXPECT_EQ(read(f.dir + "/peers.json"), junk);
  m.peers.lock()->emplace("bob", PeerBind{"h:1", "k"});
  persist_peers(m);
  bool kept = false;
  for (const auto& e : std::filesystem::directory_iterator(f.dir))
    if (e.path().filename().string().starts_with("peers.json.unreadable-")) kept = read(e.path()) == junk;
  EXPECT_TRUE(kept);
  EXPECT_EQ(f.reload().peers.at("bob").peer, "h:1");
}

TEST(SideFiles, AFailedWriteKeepsTheChangeForTheNextOne) {
  mtest::Fixture f;
  std::filesystem::create_directory(f.dir + "/groups.json");  // cannot be replaced
  f.m->groups.lock()->push_back(GroupRecord{"g1", "crew", {"a"}});
  persist_groups(*f.m);
  std::filesystem::remove(f.dir + "/groups.json");
  f.m->groups.lock()->push_back(GroupRecord{"g2", "two", {"b"}});
  persist_groups(*f.m);
  EXPECT_EQ(f.reload().groups.size(), 2u);
}

TEST(SideFiles, AStartWithAnotherKeyMovesNothing) {
  mtest::Fixture f;
  add_inbox(*f.m, line(1));
  const std::string sealed = read(f.dir + "/inbox.json");
  atrest::Key other{};
  other[0] = 1;
  auto wrong = load_side_files(other, f.dir);
  EXPECT_TRUE(wrong.inbox.empty());
  EXPECT_TRUE(wrong.inbox_unusable);
  EXPECT_EQ(read(f.dir + "/inbox.json"), sealed);  // still there for the right key
  EXPECT_EQ(f.reload().inbox.size(), 1u);
}

// peers.json is rewritten when a binding changes and left alone (same
// file, never replaced) when a send binds a peer as it already is.
TEST(SideFiles, PeersFileIsRewrittenOnlyForAChangedBinding) {
  mtest::Fixture f;
  const std::string path = f.dir + "/peers.json";
  struct Step {
    const char* what;
    std::string handle;
    PeerBind bind;
    bool rewritten;
  } steps[] = {
      {"first binding", "bob", PeerBind{"127.0.0.1:1", "aa"}, true},
      {"the same again", "bob", PeerBind{"127.0.0.1:1", "aa"}, false},
      {"another route", "bob", PeerBind{"127.0.0.1:2", "aa"}, true},
      {"another key", "bob", PeerBind{"127.0.0.1:2", "bb"}, true},
      {"another peer", "carol", PeerBind{"h/relay", "cc"}, true},
      {"the first peer as it is", "bob", PeerBind{"127.0.0.1:2", "bb"}, false},
  };
  for (const auto& s : steps) {
    // A marker in place of the file shows whether it was replaced.
    if (std::filesystem::exists(path)) {
      ASSERT_TRUE(core::write_file_atomic(path, "marker").ok());
    }
    bind_peer(*f.m, s.handle, s.bind);
    EXPECT_EQ(read(path) != "marker", s.rewritten) << s.what;
    // Memory holds the binding either way; a rewrite puts it on disk.
    EXPECT_EQ(f.m->peers.lock()->at(s.handle), s.bind) << s.what;
    if (s.rewritten) {
      EXPECT_EQ(f.reload().peers.at(s.handle), s.bind) << s.what;
    }
  }
}
