#include "sorvaline/folder_row.h"

#include <gtest/gtest.h>

#include "sorvaline/records.h"

namespace {

using nlohmann::json;
namespace docs = sorvaline::docs;

// One row, the two readings: the desktop program's strict one and the
// sync's, which finds a plane again from the low eight bits of any index.
TEST(FolderRow, TheTwoReadingsOfOneRow) {
  struct Case {
    const char* row;
    std::optional<int> client_index;  // none: dropped
    const char* client_name;
    std::optional<int> sync_index;
    const char* sync_name;
  };
  const Case cases[] = {
      {R"({"index":3,"name":"INBOX","account":"a","attrs":["Local",7]})", 3, "INBOX", 3, "INBOX"},
      {R"({"index":3})", 3, "?", 3, ""},
      {R"({"index":255,"name":"x"})", 255, "x", 255, "x"},
      {R"({"index":256,"name":"x"})", std::nullopt, "", std::nullopt, ""},
      {R"({"index":257,"name":"x"})", std::nullopt, "", 1, "x"},
      {R"({"index":0,"name":"x"})", std::nullopt, "", std::nullopt, ""},
      {R"({"index":-1,"name":"x"})", std::nullopt, "", std::nullopt, ""},
      {R"({"index":"3","name":"x"})", std::nullopt, "", std::nullopt, ""},
      {R"({"index":3.5,"name":"x"})", std::nullopt, "", std::nullopt, ""},
      {R"([3])", std::nullopt, "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    json j = json::parse(c.row);
    auto client = docs::folder_row_from_json(j);
    auto sync = docs::sync_folder_row(j);
    ASSERT_EQ(client.has_value(), c.client_index.has_value());
    ASSERT_EQ(sync.has_value(), c.sync_index.has_value());
    if (client) {
      EXPECT_EQ(client->index, *c.client_index);
      EXPECT_EQ(client->name, c.client_name);
    }
    if (sync) {
      EXPECT_EQ(sync->index, *c.sync_index);
      EXPECT_EQ(sync->name, c.sync_name);
    }
    if (client && sync) {
      EXPECT_EQ(client->attrs, sync->attrs);
      EXPECT_EQ(client->account, sync->account);
    }
  }
}

// Whichever program wrote it, a row is the same four keys in key order.
TEST(FolderRow, WrittenWithTheFourKeys) {
  docs::FolderRow r{"Sent", "a1", {"\\Sent"}, 4};
  EXPECT_EQ(docs::compact(docs::folder_row_json(r)),
            R"({"account":"a1","attrs":["\\Sent"],"index":4,"name":"Sent"})");
  EXPECT_EQ(docs::folder_row_from_json(docs::folder_row_json(r)), r);
  EXPECT_EQ(docs::sync_folder_row(docs::folder_row_json(r)), r);
}

}  // namespace
