#include "atrest/atrest.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "atrest_test/store_faults.h"
#include "core/fs.h"
#include "temp_dir.h"

namespace {

using tovucoords::Czyx;
using tovucoords::TovuHeader;

atrest::Key key_of(std::uint8_t fill) {
  atrest::Key k{};
  k.fill(fill);
  return k;
}

TovuHeader titled(const std::string& title) {
  TovuHeader h;
  h.title = title;
  h.doc_type = "page";
  return h;
}

class AtRestTest : public ::testing::Test {
 protected:
  void SetUp() override { open(key_of(3)); }
  void open(const atrest::Key& key) {
    store.reset();
    auto s = tovustore::durable::DurableStore::open(dir.file("store.img"));
    ASSERT_TRUE(s.ok()) << s.error().display();
    store.emplace(std::move(*s), key);
  }
  void put_plain(Czyx at, std::string_view body, const std::string& title = "old") {
    ASSERT_TRUE(store->store().put_record(at, titled(title), atrest::view(body)).ok());
  }
  std::string raw_body(Czyx at) { return atrest::to_string(store->store().get_record(at)->second); }
  // Every byte of every file the store left in its directory.
  std::string all_store_files() {
    std::string all;
    DIR* d = ::opendir(dir.path().c_str());
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      if (auto bytes = core::read_file(dir.file(n))) all += *bytes;
    }
    ::closedir(d);
    return all;
  }
  bool exists(const std::string& name) {
    struct stat st {};
    return ::stat(dir.file(name).c_str(), &st) == 0;
  }

  TempDir dir;
  std::optional<atrest::AtRest> store;
};

TEST_F(AtRestTest, PlaintextOfABodyReachesNoStoreFileWhileItsTitleDoes) {
  const std::string secret = "the-known-secret-body-4f1c9a";
  const std::string title = "a plainly readable title";
  ASSERT_TRUE(store->put_record(Czyx{3, 1, 1, 1}, titled(title), atrest::view(secret)).ok());
  ASSERT_TRUE(store->flush().ok());
  std::string files = all_store_files();  // the log holds it now
  EXPECT_EQ(files.find(secret), std::string::npos);
  EXPECT_NE(files.find(title), std::string::npos);

  ASSERT_TRUE(store->checkpoint().ok());  // now the image holds it
  EXPECT_EQ(store->wal_len(), 9u);
  files = all_store_files();
  EXPECT_EQ(files.find(secret), std::string::npos);
  EXPECT_NE(files.find(title), std::string::npos);

  open(key_of(3));
  auto rec = store->get_record(Czyx{3, 1, 1, 1});
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(atrest::to_string(rec->second), secret);
  EXPECT_EQ(rec->first.title, title);
}

TEST_F(AtRestTest, PutKeepsPlainSizeAndEmptyBodySealsTo32Bytes) {
  TovuHeader h = titled("t");
  h.size_bytes = 0;
  ASSERT_TRUE(store->put_record(Czyx{1, 2, 3, 4}, h, {}).ok());
  EXPECT_EQ(raw_body(Czyx{1, 2, 3, 4}).size(), 32u);
  auto rec = store->read_record(Czyx{1, 2, 3, 4});
  ASSERT_TRUE(rec.has_value());
  EXPECT_TRUE(rec->body.empty());
  EXPECT_EQ(rec->state, atrest::BodyState::opened);
  EXPECT_EQ(rec->header.size_bytes, 0u);
  EXPECT_FALSE(store->get_record(Czyx{1, 2, 3, 5}).has_value());
}

// Sealing apart from the write (on another thread) stores what put_record
// stores, whether the sealed bytes are lent or handed over, and across a
// reopen; bytes that are not sealed never reach the store.
TEST_F(AtRestTest, PutSealedStoresOnlySealedBodies) {
  struct Case {
    std::string name;
    std::optional<std::string> body;  // sealed by seal(); none: raw bytes
    std::string raw;
    bool stored;
  };
  const Case cases[] = {
      {"sealed", std::string("hello there"), "", true},
      {"sealed empty", std::string(), "", true},
      {"sealed, long", std::string(30000, 'm'), "", true},
      {"plaintext", std::nullopt, "hello there", false},
      {"marker without room", std::nullopt, "TXR1short", false},
  };
  std::uint8_t x = 1;
  std::vector<std::pair<Czyx, std::string>> stored;
  for (bool by_move : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (by_move ? ", handed over" : ", lent"));
      Czyx at{5, 0, 0, x++};
      atrest::Bytes bytes;
      if (c.body) {
        auto sealed = store->seal(atrest::view(*c.body));
        ASSERT_TRUE(sealed.ok());
        bytes = std::move(*sealed);
      } else {
        bytes.assign(c.raw.begin(), c.raw.end());
      }
      auto st = by_move ? store->put_sealed(at, titled("t"), std::move(bytes))
                        : store->put_sealed(at, titled("t"), atrest::ByteView(bytes));
      EXPECT_EQ(st.ok(), c.stored);
      auto rec = store->read(at);
      ASSERT_TRUE(rec.ok());
      ASSERT_EQ(rec->has_value(), c.stored);
      if (!c.stored) continue;
      EXPECT_EQ((*rec)->state, atrest::BodyState::opened);
      EXPECT_EQ(atrest::to_string((*rec)->body), *c.body);
      stored.emplace_back(at, *c.body);
    }
  }
  open(key_of(3));
  for (const auto& [at, body] : stored) {
    auto rec = store->read_record(at);
    ASSERT_TRUE(rec.has_value());
    EXPECT_EQ(rec->state, atrest::BodyState::opened);
    EXPECT_EQ(atrest::to_string(rec->body), body);
  }
  EXPECT_EQ(store->keys().size(), stored.size());
}

// A body that looks sealed and does not open is damage, never a body: a
// plain body of an earlier version still reads as plain.
TEST_F(AtRestTest, SealedBodiesThatDoNotOpenAreDamage) {
  std::string marker31 = "TXR1" + std::string(27, 'a');
  std::string marker40 = "TXR1" + std::string(36, 'b');
  put_plain(Czyx{9, 0, 0, 1}, marker31);
  put_plain(Czyx{9, 0, 0, 2}, marker40);
  put_plain(Czyx{9, 0, 0, 4}, "{\"plain\":\"json of an earlier version\"}");
  ASSERT_TRUE(store->put_record(Czyx{9, 0, 0, 3}, titled("x"), atrest::view("hidden")).ok());
  std::string sealed = raw_body(Czyx{9, 0, 0, 3});
  // One byte of the ciphertext flipped, as bit rot leaves it.
  std::string flipped = sealed;
  flipped[20] ^= 0x01;
  put_plain(Czyx{9, 0, 0, 5}, flipped);
  const std::string kDamage = "corrupt: the sealed body at 9.0.0.";
  const std::string kWhy = " does not open: it is damaged, or sealed under another key";
  struct Case { Czyx at; std::optional<std::string> body; std::optional<std::string> error; };
  const Case cases[] = {
      {Czyx{9, 0, 0, 1}, marker31, std::nullopt},  // under 32 bytes: plain
      {Czyx{9, 0, 0, 2}, std::nullopt, kDamage + "2" + kWhy},
      {Czyx{9, 0, 0, 3}, "hidden", std::nullopt},
      {Czyx{9, 0, 0, 4}, "{\"plain\":\"json of an earlier version\"}", std::nullopt},
      {Czyx{9, 0, 0, 5}, std::nullopt, kDamage + "5" + kWhy},
  };
  auto check = [&](const Case& c) {
    auto rec = store->read(c.at);
    if (c.error) {
      ASSERT_FALSE(rec.ok()) << tovucoords::to_text(c.at);
      EXPECT_EQ(rec.failure().display(), *c.error);
      EXPECT_EQ(rec.kind(), core::ErrorKind::corrupt);
      return;
    }
    ASSERT_TRUE(rec.ok()) << rec.failure().display();
    ASSERT_TRUE(rec->has_value());
    EXPECT_EQ(atrest::to_string((*rec)->body), *c.body);
  };
  for (const auto& c : cases) check(c);
  // The scan reports the same damage to its visitor, in order, and goes on.
  std::vector<std::string> seen;
  ASSERT_TRUE(store->scan([](const Czyx&) { return true; },
                          [&](const Czyx& at, atrest::StoreResult<atrest::Record> r) {
                            seen.push_back(tovucoords::to_text(at) + (r.ok() ? " ok" : " " + r.failure().display()));
                            return true;
                          }).ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"9.0.0.1 ok", "9.0.0.2 " + kDamage + "2" + kWhy, "9.0.0.3 ok",
                                            "9.0.0.4 ok", "9.0.0.5 " + kDamage + "5" + kWhy}));
  // Under another key the good sealed body is damage too, never its bytes.
  open(key_of(4));
  check({Czyx{9, 0, 0, 3}, std::nullopt, kDamage + "3" + kWhy});
  EXPECT_EQ(raw_body(Czyx{9, 0, 0, 3}), sealed);
}

TEST_F(AtRestTest, ForwardedOperations) {
  TovuHeader listing = titled("listing");
  listing.flags = tovucoords::kFlagListing;
  ASSERT_TRUE(store->put_record(Czyx{8, 0, 0, 2}, listing, atrest::view("l")).ok());
  ASSERT_TRUE(store->put_record(Czyx{8, 0, 0, 1}, titled("a"), atrest::view("a")).ok());
  ASSERT_TRUE(store->put_record(Czyx{7, 0, 0, 1}, titled("b"), atrest::view("b")).ok());
  const std::vector<Czyx> all = {Czyx{7, 0, 0, 1}, Czyx{8, 0, 0, 1}, Czyx{8, 0, 0, 2}};
  EXPECT_EQ(store->keys(), all);
  EXPECT_EQ(store->scan_by_record_flag(0x0400), (std::vector<Czyx>{Czyx{8, 0, 0, 2}}));
  EXPECT_EQ(store->stats().hot_records, 3u);
  ASSERT_TRUE(store->delete_records({Czyx{8, 0, 0, 1}, Czyx{7, 0, 0, 1}}).ok());
  ASSERT_TRUE(store->delete_record(Czyx{8, 0, 0, 2}).ok());
  EXPECT_TRUE(store->keys().empty());
}

TEST_F(AtRestTest, MigrateSealsOnceWithACompletePrivateBackup) {
  put_plain(Czyx{3, 1, 1, 1}, "first plain body");
  put_plain(Czyx{3, 1, 1, 2}, "TXR1 short");  // marker, but under 32 bytes: plain
  ASSERT_TRUE(store->checkpoint().ok());
  put_plain(Czyx{3, 1, 1, 3}, "only in the log so far");  // not in the image yet
  std::string marker40 = "TXR1" + std::string(36, 'q');
  put_plain(Czyx{3, 1, 1, 4}, marker40);  // looks sealed: left alone
  const std::uint64_t stamp_before = store->get_record(Czyx{3, 1, 1, 1})->first.stamp;

  auto n = store->migrate(dir.path());
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(n->sealed, 3u);
  EXPECT_FALSE(n->deferred);

  const std::string bak = dir.file("store.img.bak-atrest");
  struct stat st {};
  ASSERT_EQ(::stat(bak.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string backup = core::read_file(bak).value();
  for (const char* old : {"first plain body", "TXR1 short", "only in the log so far"})
    EXPECT_NE(backup.find(old), std::string::npos) << old;

  EXPECT_EQ(atrest::to_string(store->get_record(Czyx{3, 1, 1, 1})->second), "first plain body");
  EXPECT_EQ(atrest::to_string(store->get_record(Czyx{3, 1, 1, 3})->second),
            "only in the log so far");
  EXPECT_EQ(raw_body(Czyx{3, 1, 1, 4}), marker40);
  EXPECT_NE(store->get_record(Czyx{3, 1, 1, 1})->first.stamp, stamp_before);
  EXPECT_EQ(store->get_record(Czyx{3, 1, 1, 1})->first.title, "old");
  EXPECT_TRUE(atrest::looks_sealed(atrest::view(raw_body(Czyx{3, 1, 1, 3}))));

  // A second run finds nothing: same count of writes, backup untouched.
  ASSERT_TRUE(::unlink(bak.c_str()) == 0);
  const auto writes = store->stats().writes;
  auto again = store->migrate(dir.path());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->sealed, 0u);
  EXPECT_EQ(store->stats().writes, writes);
  EXPECT_FALSE(exists("store.img.bak-atrest"));

  // And after reopening, the sealed bodies still read back.
  open(key_of(3));
  EXPECT_EQ(store->migrate(dir.path())->sealed, 0u);
  EXPECT_EQ(atrest::to_string(store->get_record(Czyx{3, 1, 1, 2})->second), "TXR1 short");
}

TEST_F(AtRestTest, MigrateOfASealedStoreMakesNoBackup) {
  ASSERT_TRUE(store->put_record(Czyx{3, 1, 1, 1}, titled("x"), atrest::view("sealed")).ok());
  auto n = store->migrate(dir.path());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->sealed, 0u);
  EXPECT_FALSE(n->deferred);
  EXPECT_FALSE(exists("store.img.bak-atrest"));
}

TEST_F(AtRestTest, MigrateWithoutABackupSealsNothing) {
  put_plain(Czyx{3, 1, 1, 1}, "plain");
  // The image is not where the data directory says: no backup can be made.
  TempDir elsewhere;
  auto n = store->migrate(elsewhere.path());
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(n->sealed, 0u);
  ASSERT_TRUE(n->deferred);
  EXPECT_NE(n->deferred->find("nothing was sealed"), std::string::npos) << *n->deferred;
  EXPECT_EQ(raw_body(Czyx{3, 1, 1, 1}), "plain");
  // Once the backup can be made, the same store seals.
  auto later = store->migrate(dir.path());
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_EQ(later->sealed, 1u);
  EXPECT_FALSE(later->deferred);
}

TEST_F(AtRestTest, ProbeKeyTellsAForeignKey) {
  EXPECT_TRUE(store->probe_key().key_fits());  // empty store
  put_plain(Czyx{3, 1, 1, 1}, "plain only");
  EXPECT_TRUE(store->probe_key().key_fits());  // nothing sealed to test against
  ASSERT_TRUE(store->put_record(Czyx{3, 1, 1, 2}, titled("x"), atrest::view("sealed")).ok());
  auto mine = store->probe_key();
  EXPECT_TRUE(mine.key_fits());
  EXPECT_EQ(mine.opened, 1u);
  open(key_of(99));
  auto foreign = store->probe_key();
  EXPECT_FALSE(foreign.key_fits());
  EXPECT_EQ(foreign.sealed, 1u);
  EXPECT_EQ(foreign.opened, 0u);
}

// A key that opens none of a store's sealed records is refused by the open
// itself, before any file changes: the store's own key, or any key over an
// empty or plain store, opens it.
TEST_F(AtRestTest, OpenRefusesAKeyThatOpensNothingAndChangesNothing) {
  const std::string img = dir.file("store.img");
  auto reopen = [&](const atrest::Key& key) { return atrest::AtRest::open(img, key); };
  auto snapshot = [&] {
    std::map<std::string, std::string> out;
    DIR* d = ::opendir(dir.path().c_str());
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out[n] = core::read_file(dir.file(n)).value_or("(unreadable)");
    }
    ::closedir(d);
    return out;
  };
  store.reset();
  struct Case {
    const char* name;
    std::function<void()> fill;  // with the store open under key 3
    bool other_key_opens;
  };
  const Case cases[] = {
      {"empty", [] {}, true},
      {"plain records of an earlier version", [&] { put_plain(Czyx{3, 1, 1, 1}, "plain only"); }, true},
      {"sealed records in the log",
       [&] { ASSERT_TRUE(store->put_record(Czyx{3, 1, 1, 2}, titled("x"), atrest::view("sealed")).ok()); }, false},
      {"sealed records in the image, a plain one first",
       [&] {
         put_plain(Czyx{3, 1, 1, 0}, "plain first");
         ASSERT_TRUE(store->put_record(Czyx{3, 1, 1, 3}, titled("x"), atrest::view("sealed")).ok());
         ASSERT_TRUE(store->checkpoint().ok());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    open(key_of(3));
    c.fill();
    store.reset();  // a clean close
    const auto before = snapshot();
    auto other = reopen(key_of(4));
    if (c.other_key_opens) {
      EXPECT_TRUE(other.ok()) << other.failure().display();
      continue;
    }
    ASSERT_FALSE(other.ok());
    EXPECT_TRUE(atrest::is_key_refusal(other.failure()));
    EXPECT_EQ(other.failure().text, "the identity key does not open the store in " + dir.path());
    EXPECT_EQ(other.kind(), core::ErrorKind::denied);
    EXPECT_EQ(snapshot(), before) << "a refused key changed the store";
    auto mine = reopen(key_of(3));
    ASSERT_TRUE(mine.ok()) << mine.failure().display();
    EXPECT_EQ(mine->probe_key().opened, 1u);
  }
}

// The scan hands over what read gives, record by record, for records in
// the image and in the log alike, and decodes only the records picked.
TEST_F(AtRestTest, ScanOpensWhatReadOpens) {
  ASSERT_TRUE(store->put_record(Czyx{5, 1, 1, 1}, titled("sealed"), atrest::view("in the image")).ok());
  put_plain(Czyx{5, 1, 1, 2}, "plain in the image");
  auto foreign = atrest::seal_with(key_of(9), atrest::kRecordLabel, atrest::view("another key"));
  ASSERT_TRUE(foreign.ok());
  ASSERT_TRUE(store->store().put_record(Czyx{5, 1, 1, 3}, titled("foreign"), *foreign).ok());
  ASSERT_TRUE(store->checkpoint().ok());
  ASSERT_TRUE(store->put_record(Czyx{5, 1, 1, 4}, titled("new"), atrest::view("in the log")).ok());
  ASSERT_TRUE(store->store().put(Czyx{5, 1, 1, 5}, atrest::view("no frame")).ok());
  ASSERT_TRUE(store->put_record(Czyx{6, 1, 1, 1}, titled("not picked"), atrest::view("x")).ok());

  std::vector<Czyx> seen;
  auto st = store->scan([](const Czyx& at) { return at.c == 5; },
                        [&](const Czyx& at, atrest::StoreResult<atrest::Record> rec) {
                          seen.push_back(at);
                          auto read = store->read(at);
                          EXPECT_EQ(rec.ok(), read.ok()) << tovucoords::to_text(at);
                          if (!rec.ok() || !read.ok()) {
                            if (!rec.ok()) {
                              EXPECT_EQ(rec.error().kind, tovustore::durable::StoreErrorKind::Corrupt);
                            }
                            return true;
                          }
                          EXPECT_EQ(rec->header, (*read)->header) << tovucoords::to_text(at);
                          EXPECT_EQ(rec->body, (*read)->body) << tovucoords::to_text(at);
                          EXPECT_EQ(rec->state, (*read)->state) << tovucoords::to_text(at);
                          return true;
                        });
  ASSERT_TRUE(st.ok()) << st.error().display();
  EXPECT_EQ(seen, (std::vector<Czyx>{{5, 1, 1, 1}, {5, 1, 1, 2}, {5, 1, 1, 3}, {5, 1, 1, 4}, {5, 1, 1, 5}}));

  // A visit that returns false ends the scan.
  seen.clear();
  st = store->scan([](const Czyx&) { return true; }, [&](const Czyx& at, atrest::StoreResult<atrest::Record>) {
    seen.push_back(at);
    return seen.size() < 2;
  });
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(seen.size(), 2u);
}

// The store's fault table through the store API. A refusal is the open's
// own error and leaves every file as it was; damage is the read's error
// for that record alone (its scan never hands out a value for it, and a
// checkpoint does not write over it), the other records reading as they
// were written; and the open after that answers as the table says.
TEST(StoreFaults, EveryFaultAnswersThroughTheStoreApi) {
  using atrest_test::Stage;
  for (const atrest_test::Fault& fault : atrest_test::faults()) {
    SCOPED_TRACE(fault.name);
    TempDir dir;
    const std::string img = dir.file("store.img");
    atrest_test::build(dir.path());
    const atrest_test::Outcome want = fault.apply(dir.path());
    const atrest::Key key = atrest_test::key_in(dir.path());
    // Opens and answers as `stage` says (damage: at `want.at`, `error`).
    auto answers = [&](Stage stage, const atrest::StoreError& error) -> std::optional<atrest::AtRest> {
      const auto before = atrest_test::files_of(dir.path());
      auto opened = atrest::AtRest::open(img, key);
      if (stage == Stage::refused) {
        EXPECT_FALSE(opened.ok()) << "a refused store opened";
        if (!opened.ok()) { EXPECT_EQ(opened.failure(), error) << opened.failure().display(); }
        EXPECT_EQ(atrest_test::changed(before, atrest_test::files_of(dir.path())), "");
        return std::nullopt;
      }
      EXPECT_TRUE(opened.ok()) << opened.failure().display();
      if (!opened.ok()) return std::nullopt;
      // The folder table and every message.
      std::vector<atrest_test::Message> records = {{atrest_test::kFolderTable, "INBOX"}};
      for (const atrest_test::Message& m : atrest_test::messages()) records.push_back(m);
      for (const atrest_test::Message& m : records) {
        SCOPED_TRACE(tovucoords::to_text(m.at));
        auto r = opened->read(m.at);
        if (stage == Stage::damaged && want.at == m.at) {
          EXPECT_FALSE(r.ok()) << "a damaged record was handed out";
          if (!r.ok()) { EXPECT_EQ(r.failure(), error) << r.failure().display(); }
          EXPECT_EQ(r.kind(), core::ErrorKind::corrupt);
          continue;
        }
        EXPECT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "absent" : r.failure().display());
        if (r.ok() && r->has_value()) {
          EXPECT_NE(atrest::to_string((*r)->body).find("\"" + m.subject + "\""), std::string::npos);
        }
      }
      std::vector<Czyx> values;
      auto scan = opened->scan([](const Czyx& at) { return at.c == 70 && at.z == 1; },
                               [&](const Czyx& at, atrest::StoreResult<atrest::Record> r) {
                                 if (r.ok()) {
                                   values.push_back(at);
                                 } else {
                                   EXPECT_EQ(r.failure(), error) << tovucoords::to_text(at);
                                 }
                                 return true;
                               });
      if (stage == Stage::opens) {
        EXPECT_TRUE(scan.ok()) << scan.failure().display();
        EXPECT_EQ(values.size(), atrest_test::messages().size());
      } else {
        if (!scan.ok()) { EXPECT_EQ(scan.failure(), error); }
        EXPECT_EQ(std::count(values.begin(), values.end(), *want.at), 0);
      }
      return std::move(opened.value());
    };
    auto store = answers(want.stage, want.error);
    if (want.stage != Stage::damaged || !store) continue;
    // No rewrite over the damage: a checkpoint that meets damaged bytes
    // fails and leaves the files; a body that does not open is carried
    // over as it is.
    const auto before = atrest_test::files_of(dir.path());
    auto ck = store->checkpoint();
    if (want.then == Stage::damaged) {
      EXPECT_TRUE(ck.ok()) << ck.failure().display();
    } else {
      EXPECT_FALSE(ck.ok());
      EXPECT_EQ(ck.failure().kind, tovustore::durable::StoreErrorKind::Corrupt) << ck.failure().display();
      // (The temporary image a checkpoint begins with may stay behind.)
      auto after = atrest_test::files_of(dir.path());
      after.erase("store.img.tmp");
      EXPECT_EQ(atrest_test::changed(before, after), "");
    }
    store.reset();  // a clean close
    answers(want.then, want.then == Stage::damaged ? want.error : want.then_error);
  }
}

}  // namespace
