#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "atrest/sidecar.h"
#include "core/crypto/bytes.h"
#include "core/crypto/hash.h"
#include "core/fs.h"
#include "core/util.h"
#include "mtest/fixture.h"
#include "sorvaline/records.h"
#include "testsupport/wait.h"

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

namespace {

// A chat message stored at 3.1.1.x as the writers store one, with the line
// they add for it.
InboxEntry store_message(mtest::Fixture& f, int x, const std::string& text, const std::string& direction = "in",
                         const std::string& type = "tovu-message") {
  nlohmann::json rec = {{"type", type}, {"direction", direction}, {"from", "ann"}, {"to", "bob"},
                        {"ts", 1700000000 + x},  {"text", text}};
  if (x % 2) {
    rec["room"] = "r1";
    rec["group"] = "crew";
  }
  const std::string body = rec.dump(2);
  const tovucoords::Czyx at{3, 1, 1, std::uint8_t(x)};
  {
    auto store = f.app->store.lock();
    EXPECT_TRUE(sorvaline::docs::put_page(*store, at, "message", "tovu-message", body).ok());
    EXPECT_TRUE(store->flush().ok());
  }
  return message_line(core::coord_str(at), body).value_or(InboxEntry{});
}

}  // namespace

// The line of a stored message is what every writer adds for it: made from
// the record alone, and nothing for a record that is no chat message.
TEST(SideFiles, AMessageLineIsMadeFromItsRecordAlone) {
  const std::string body = R"({"direction":"in","from":"ann","group":"crew","room":"r1","text":"hi","to":"bob",)"
                           R"("ts":7,"type":"tovu-message","unverified":"key 01"})";
  auto e = message_line("3.1.1.4", body);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (InboxEntry{"message", "3.1.1.4", core::crypto::sha256_hex(core::crypto::as_bytes(body)), "in", "ann",
                            "bob", 7, "hi", "r1", "crew", "key 01"}));
  for (const char* other : {R"({"type":"tovu-message","direction":"out"})", R"({"type":"page","direction":"in"})",
                            R"({"direction":"in"})", "[1]", "not json"})
    EXPECT_FALSE(message_line("3.1.1.4", other)) << other;
}

// Lines of stored messages reach the file off the caller's thread; a start
// whose file lacks some (a crash came between) makes them again from the
// store, newest first, and only those.
TEST(SideFiles, LinesOfStoredMessagesAreKeptByTheirRecords) {
  mtest::Fixture f;
  std::vector<InboxEntry> lines;  // oldest first
  for (int x = 1; x <= 4; ++x) lines.push_back(store_message(f, x, "m" + std::to_string(x)));
  auto newest_first = [](std::vector<InboxEntry> v) { return Inbox(v.rbegin(), v.rend()); };
  struct Case {
    const char* what;
    Inbox file;    // the inbox file as the start finds it
    Inbox missing; // what the start makes again
  } cases[] = {
      {"every line there", newest_first(lines), {}},
      {"the newest two lacking", newest_first({lines[0], lines[1]}), newest_first({lines[2], lines[3]})},
      {"no file", {}, newest_first(lines)},
      {"other lines only", {line(200)}, newest_first(lines)},
  };
  for (const auto& c : cases) {
    auto store = f.app->store.lock();
    EXPECT_EQ(lines_missing(*store, c.file), c.missing) << c.what;
  }
  // A seat written over after its line: that line covers nothing, the new
  // record's line is made again. Records of other kinds are left alone.
  const Inbox before = newest_first(lines);
  InboxEntry again = store_message(f, 2, "over");
  (void)store_message(f, 5, "a page", "in", "tovu-page");
  {
    auto store = f.app->store.lock();
    Inbox with_old_two = {lines[1]};
    EXPECT_EQ(lines_missing(*store, with_old_two), newest_first({lines[0], lines[2], lines[3], again}));
    EXPECT_EQ(lines_missing(*store, Inbox{again}), Inbox{});
  }

  // Through the module: the file follows, and a start over a file that
  // lacks the last line shows it again.
  const std::string last = "through the module";
  {
    const tovucoords::Czyx at{3, 1, 1, 9};
    const std::string body = nlohmann::json({{"type", "tovu-message"}, {"direction", "sent"}, {"from", "bob"},
                                             {"to", "ann"}, {"ts", 1}, {"text", last}})
                                 .dump(2);
    {
      auto store = f.app->store.lock();
      ASSERT_TRUE(sorvaline::docs::put_page(*store, at, "message", "tovu-message", body).ok());
      ASSERT_TRUE(store->flush().ok());
    }
    add_message_line(*f.m, core::coord_str(at), body);
  }
  const InboxEntry newest = f.m->inbox.lock()->front();
  EXPECT_EQ(newest.text, last);
  ASSERT_TRUE(testsupport::eventually([&] { return f.reload().inbox == Inbox{newest}; }));
  ASSERT_TRUE(atrest::write_side_file(f.app->sidecar_key, f.dir + "/inbox.json", inbox_json({})).ok());
  Messaging restarted(*f.app, f.reload());
  EXPECT_EQ(*restarted.inbox.lock(), Inbox{});  // the file as it is
  take_stored_lines(restarted);
  EXPECT_EQ(*restarted.inbox.lock(), (Inbox{newest, again, lines[3], lines[2], lines[0]}));
  // No side file is written at start: the next change writes them all.
  EXPECT_EQ(f.reload().inbox, Inbox{});
  finish_inbox(restarted, core::net::Deadline::after(std::chrono::seconds(5)));
  EXPECT_EQ(f.reload().inbox, Inbox{});
}
