/*
 * Checks the record readers against damaged input and feeds the writers' output back through them,
 * so that both sides keep agreeing on field names and shapes.
 */
#include "shell/records.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

// The second entry lacks coord and the third is no object, so two of four remain; the last keeps
// its place although its ts is text.
TEST(Records, InboxReadsWhatItCanAndSkipsBrokenEntries) {
  auto inbox = parse_inbox(
      R"([{"title":"hi","coord":"3.0.0.1","sha256":"ab","kind":"in","from":"bob","ts":5,"extra":1},
          {"title":"no coord","sha256":"ab","kind":"in"},
          7,
          {"title":"t","coord":"3.0.0.2","sha256":"cd","kind":"sent","to":"ann","ts":"late"}])");
  ASSERT_TRUE(inbox);
  ASSERT_EQ(inbox->size(), 2u);
  EXPECT_EQ((*inbox)[0].from, "bob");
  EXPECT_EQ((*inbox)[0].ts, 5u);
  EXPECT_FALSE((*inbox)[1].ts);
  EXPECT_EQ((*inbox)[1].to, "ann");
  // Round trip.
  auto again = parse_inbox(inbox_json(*inbox));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].title, "hi");
}

// Covers valid JSON of the wrong outer type as well as text that does not parse.
TEST(Records, WrongShapesGiveNothing) {
  EXPECT_FALSE(parse_inbox("{}"));
  EXPECT_FALSE(parse_inbox("not json"));
  EXPECT_FALSE(parse_peers("[]"));
  EXPECT_FALSE(parse_groups("\"x\""));
  EXPECT_FALSE(parse_groups(""));
}

TEST(Records, PeersAndGroups) {
  auto peers = parse_peers(R"({"bob":{"peer":"1.2.3.4:5","pubkey":"aa"},"bad":{"peer":1}})");
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 1u);
  EXPECT_EQ(peers->at("bob").peer, "1.2.3.4:5");
  // Compares exact text, which pins the compact form and the field order.
  EXPECT_EQ(peers_json(*peers), R"({"bob":{"peer":"1.2.3.4:5","pubkey":"aa"}})");

  auto groups = parse_groups(R"([{"id":"g1","name":"crew","members":["a","b",3]},{"id":"g2"}])");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1u);
  // The number 3 is left out of the members, and g2 is skipped for lacking a name.
  EXPECT_EQ((*groups)[0].members, (std::vector<std::string>{"a", "b"}));
  auto again = parse_groups(groups_json(*groups));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0].name, "crew");
}

}  // namespace
}  // namespace shell
