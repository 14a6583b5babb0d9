// The folder plan over a real sealed store: planes stay with their folders,
// local rows are carried over, new folders take the lowest free plane.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <functional>
#include <tuple>
#include <optional>

#include "sorvaline/engine_docs.h"
#include "sorvaline/records.h"
#include "sorvaline/sync/folder_plan.h"
#include "testsupport/temp_dir.h"

namespace sv = sorvaline::sync;

namespace {

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp.emplace("plan");
    dir = tmp->path;
    auto ds = tovustore::durable::DurableStore::open(dir + "/store.img", tovustore::durable::StoreMode::Engine);
    ASSERT_TRUE(ds.ok());
    store.emplace(std::move(ds.value()), atrest::Key{});
  }
  // The store goes first, as its image lies inside the temporary directory.
  void TearDown() override {
    store.reset();
    tmp.reset();
  }
  // Stores a raw JSON body instead of going through write_table, so a test can plant rows such as
  // an index of 257 or a text index.
  void table(const std::string& body) {
    tovucoords::TovuHeader h;
    h.title = "mail folders";
    ASSERT_TRUE(store->put_record(sv::kFolderTableAt, h, atrest::view(body)).ok());
  }
  std::optional<testsupport::TempDir> tmp;
  std::string dir;
  std::optional<atrest::AtRest> store;
};

// The four unselectable or nonexistent folders use up no planes: INBOX gets 1, Sent 2, and the
// local Newsletters row 3. The mixed spellings show that these attributes match in any letter
// case.
TEST_F(PlanTest, FirstRunOnAnEmptyStore) {
  std::vector<std::string> lines;
  auto plan = sv::build_plan(*store,
                             {{"INBOX", {"\\HasNoChildren"}},
                              {"[Gmail]", {"\\Noselect", "\\HasChildren"}},
                              {"Sent", {"\\Sent"}},
                              {"Odd", {"\\NoSelect"}},
                              {"Ghost", {"\\HasChildren", "\\NonExistent"}},
                              {"ghost2", {"\\nonexistent"}}},
                             "a1", lines).value();
  ASSERT_EQ(plan.rows.size(), 3u);
  EXPECT_EQ(plan.rows[0].name, "INBOX");
  EXPECT_EQ(plan.rows[0].index, 1);
  EXPECT_EQ(plan.rows[1].name, "Sent");
  EXPECT_EQ(plan.rows[2].name, "Newsletters");
  EXPECT_EQ(plan.rows[2].index, 3);
  // The skip lines follow the server's listing order, and the line for the seated folder comes
  // last.
  EXPECT_EQ(lines, (std::vector<std::string>{"skip [Gmail]: NoSelect", "skip Odd: NoSelect", "skip Ghost: NonExistent",
                                             "skip ghost2: NonExistent",
                                             "no Newsletters folder on the server \u2014 seated a local one a rule can file into"}));
  ASSERT_TRUE(sv::write_table(*store, plan.rows).ok());
  auto back = sorvaline::docs::read_json(*store, sv::kFolderTableAt);
  ASSERT_TRUE(back);
  // The backslash is escaped twice, once inside the Custom("...") text and once more by JSON. The
  // keys come out alphabetically because nlohmann's default object is sorted. The J delimiter is
  // needed since the text itself contains )".
  EXPECT_EQ(back->at(0).dump(), R"J({"account":"a1","attrs":["Custom(\"\\\\HasNoChildren\")"],"index":1,"name":"INBOX"})J");
}

TEST_F(PlanTest, PlanesStayWithTheirFolders) {
  table(R"([{"index":5,"name":"Inbox","attrs":[],"account":"a1"},
            {"index":6,"name":"Junk","attrs":["Local"],"account":""},
            {"index":7,"name":"Work","attrs":[],"account":"b2"},
            {"index":8,"name":"Gone","attrs":[],"account":"a1"},
            {"index":256,"name":"Bad","attrs":[],"account":"a1"},
            {"index":257,"name":"News","attrs":[],"account":""},
            {"index":"9","name":"Str"}])");
  std::vector<std::string> lines;
  auto plan = sv::build_plan(*store, {{"INBOX", {}}, {"Junk", {"\\Junk"}}, {"New", {}}}, "a1", lines).value();
  // Looking up a missing name with [] yields 0, which matches no expected plane. Absence is
  // therefore checked with count, which adds no entry.
  std::map<std::string, int> z;
  for (const auto& r : plan.rows) z[r.name] = r.index;
  EXPECT_EQ(z["INBOX"], 5);  // the server's letter case, the old plane
  EXPECT_EQ(z["Junk"], 6);   // the local Junk row adopted by the server folder
  EXPECT_EQ(z["Work"], 7);   // another account's row carried over
  EXPECT_EQ(z["News"], 1);   // 257 reads as plane 1
  // Planes 5, 6 and 7 are held and News sits on 1, so New gets 2 and Newsletters after it gets 3.
  EXPECT_EQ(z["New"], 2);    // lowest free plane
  EXPECT_EQ(z.count("Gone"), 0u);
  EXPECT_EQ(z.count("Bad"), 0u);
  EXPECT_EQ(z["Newsletters"], 3);
  // The result is the plane, not the position in rows: Junk is the fifth row here but has plane 6.
  EXPECT_EQ(sv::find_junk(plan, "a1"), 6);
  EXPECT_EQ(sv::find_inbox(plan, "a1"), 5);
  // Strictly rising planes prove both the sort order and that no two rows share a plane.
  for (std::size_t i = 1; i < plan.rows.size(); ++i) EXPECT_LT(plan.rows[i - 1].index, plan.rows[i].index);
}

// A run of one folder changes that folder's row only; a run of the whole
// account follows the server in every row of the account.
TEST_F(PlanTest, ARunOfOneFolderChangesOnlyItsRow) {
  // The lowercase "sent" and its "old" attribute differ from the listing on purpose, so the result
  // shows whether the row was refreshed or left alone.
  const std::string stored = R"J([{"index":3,"name":"INBOX","attrs":["Custom(\"\\\\HasNoChildren\")"],"account":"a1"},
            {"index":4,"name":"sent","attrs":["old"],"account":"a1"},
            {"index":5,"name":"Gone","attrs":[],"account":"a1"},
            {"index":6,"name":"Archive","attrs":["Local"],"account":""},
            {"index":7,"name":"Newsletters","attrs":["Local"],"account":""}])J";
  const std::vector<sv::ListedFolder> listed = {
      {"INBOX", {"\\HasNoChildren", "\\Marked"}}, {"Sent", {"\\Sent"}}, {"New", {}}};
  using Rows = std::vector<std::tuple<std::string, std::vector<std::string>, std::string, bool, int>>;
  struct Case {
    const char* what;
    // Picks the folders of the run by name; a null function means the whole account.
    std::function<bool(const std::string&)> synced;
    Rows want;  // name, attrs, account, on server, plane
  };
  // With INBOX only, "sent" keeps its name and attributes, Gone stays though the server lacks it,
  // and New is not added. With the whole account, New takes plane 1, "sent" becomes "Sent" on its
  // old plane 4, and Gone is dropped. The local rows survive both.
  const Case cases[] = {
      {"INBOX only", [](const std::string& n) { return n == "INBOX"; },
       {{"INBOX", {"Custom(\"\\\\HasNoChildren\")", "Marked"}, "a1", true, 3},
        {"sent", {"old"}, "a1", true, 4},
        {"Gone", {}, "a1", false, 5},
        {"Archive", {"Local"}, "", false, 6},
        {"Newsletters", {"Local"}, "", false, 7}}},
      {"the whole account", nullptr,
       {{"New", {}, "a1", true, 1},
        {"INBOX", {"Custom(\"\\\\HasNoChildren\")", "Marked"}, "a1", true, 3},
        {"Sent", {"Custom(\"\\\\Sent\")"}, "a1", true, 4},
        {"Archive", {"Local"}, "", false, 6},
        {"Newsletters", {"Local"}, "", false, 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    table(stored);
    std::vector<std::string> lines;
    auto plan = sv::build_plan(*store, listed, "a1", lines, c.synced);
    ASSERT_TRUE(plan.ok()) << plan.error();
    Rows got;
    // Flattening each row into a tuple lets one comparison cover its fields, the order and the row
    // count.
    for (const auto& r : plan->rows) got.emplace_back(r.name, r.attrs, r.account, r.on_server, r.index);
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(PlanTest, FullTableLeavesNewFoldersOut) {
  nlohmann::json rows = nlohmann::json::array();
  // The server lists none of these names, but the Local attribute keeps the rows, so their planes
  // stay taken. Planes 1 to 254 already fill the table, so 255 is not handed out to Fresh.
  for (int z = 1; z <= 254; ++z) rows.push_back({{"index", z}, {"name", "f" + std::to_string(z)}, {"account", "a1"}, {"attrs", {"Local"}}});
  table(rows.dump());
  std::vector<std::string> lines;
  auto plan = sv::build_plan(*store, {{"Fresh", {}}}, "a1", lines).value();
  EXPECT_EQ(lines.front(), "skip Fresh: the store's folder table is full");
  // Seating a local junk folder needs a free plane too, so it reports false on the full table.
  EXPECT_FALSE(sv::seat_local_junk(plan, lines));
}

// A run that changes nothing leaves the store's write number alone: the
// same table, already sealed under the same header, is not written again;
// any difference (a row, or a table stored before sealing) is.
TEST_F(PlanTest, AnUnchangedTableIsNotWrittenAgain) {
  const std::vector<sv::PlanRow> rows = {{"INBOX", {"Marked"}, "a1", true, 1}, {"Junk", {"Local"}, "", false, 2}};
  struct Case {
    const char* what;
    std::function<void(atrest::AtRest&)> before;  // what the store holds first
    std::vector<sv::PlanRow> rows;
    bool written;
  };
  auto same = [&](atrest::AtRest& s) { ASSERT_TRUE(sv::write_table(s, rows).ok()); };
  const Case cases[] = {
      {"same rows", same, rows, false},
      {"a row renamed", same, {{"Inbox", {"Marked"}, "a1", true, 1}, {"Junk", {"Local"}, "", false, 2}}, true},
      {"a row less", same, {rows[0]}, true},
      {"the same body stored plain", [&](atrest::AtRest& s) {
         ASSERT_TRUE(sv::write_table(s, rows).ok());
         auto rec = s.read(sv::kFolderTableAt);
         ASSERT_TRUE(rec.ok() && rec.value());
         ASSERT_TRUE(s.store().put_record(sv::kFolderTableAt, rec.value()->header, rec.value()->body).ok());
       }, rows, true},
      {"no table yet", [](atrest::AtRest&) {}, rows, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Renewing the fixture by hand gives each case an empty store; otherwise "no table yet" would
    // find the table of the case before. The framework's own TearDown then clears up the last one.
    TearDown();
    SetUp();
    c.before(*store);
    // Taken after the preparation, so that only the write_table call below can move the number.
    std::uint64_t seq = store->store().last_seq();
    ASSERT_TRUE(sv::write_table(*store, c.rows).ok());
    EXPECT_EQ(store->store().last_seq() != seq, c.written);
    auto rec = store->read(sv::kFolderTableAt);
    ASSERT_TRUE(rec.ok() && rec.value());
    // Holds whether or not a write took place: the table ends up sealed, including the one that
    // was stored plain.
    EXPECT_EQ(rec.value()->state, atrest::BodyState::opened);
  }
}

}  // namespace
