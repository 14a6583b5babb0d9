// The directory records' JSON forms and the signed statement texts.
#include "transport/directory.h"

#include <gtest/gtest.h>

#include "core/crypto/bytes.h"
#include "transport/statements.h"

namespace {

using transport::ListingEntry;
using transport::RendezvousEntry;

// Serves as the expected output of the writer and as input for the strict reader. The comparison
// is on the dumped text, so key order and the lack of spaces both count.
const char* kListing =
    R"({"coord":"7.1.1.2","host":"ann","title":"Garden","summary":"s","sha256":"ab","ts":5,"pubkey":"k","sig":"s"})";

TEST(Records, WriteTheirFieldsInOrderAndOmitAnAbsentReach) {
  ListingEntry l{"7.1.1.2", "ann", "Garden", "s", "ab", 5, "k", "s"};
  EXPECT_EQ(to_json(l).dump(), kListing);
  // With no reach the key is left out altogether, not written as null; once set, it comes last,
  // after sig.
  RendezvousEntry r{"ann", "k", 9, "s", std::nullopt};
  EXPECT_EQ(to_json(r).dump(), R"({"handle":"ann","pubkey":"k","ts":9,"sig":"s"})");
  r.reach = "relay:80/r";
  EXPECT_EQ(to_json(r).dump(), R"({"handle":"ann","pubkey":"k","ts":9,"sig":"s","reach":"relay:80/r"})");
}

// A listing may be an object or an array of its eight values in the same order. Objects may carry
// unknown keys, but a missing, repeated or mistyped known field is refused, and so is an array of
// seven.
TEST(Records, ListingReaderIsStrict) {
  struct {
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {kListing, ""},
      {R"({"coord":"c","host":"h","title":"t","summary":"s","sha256":"x","ts":1,"pubkey":"k","rating":{"avg":1}})",
       "missing field `sig`"},
      {R"({"coord":"c","host":"h","title":"t","title":"u","summary":"s","sha256":"x","ts":1,"pubkey":"k","sig":"s"})",
       "duplicate field `title`"},
      {R"({"coord":"c","host":"h","title":"t","summary":"s","sha256":"x","ts":1.5,"pubkey":"k","sig":"s"})",
       "invalid type for field `ts`: expected an unsigned 64-bit integer"},
      {R"({"coord":"c","host":"h","title":"t","summary":"s","sha256":"x","ts":-1,"pubkey":"k","sig":"s"})",
       "invalid type for field `ts`: expected an unsigned 64-bit integer"},
      {R"(["c","h","t","s","x",1,"k","s"])", ""},
      {R"(["c","h","t","s","x",1,"k"])", "invalid length 7, expected 8 elements"},
  };
  // Errors are compared in full, so the wording is pinned too. The second case has an unknown
  // `rating` and no `sig`, and must complain about the `sig`.
  for (auto& c : cases) {
    auto r = transport::parse_listing(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  // An unknown key is accepted but not kept: writing the entry out again must not show it.
  auto extra = transport::parse_listing(
      R"({"coord":"c","host":"h","title":"t","summary":"s","sha256":"x","ts":1,"pubkey":"k","sig":"s","rating":3})");
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(to_json(*extra).dump().find("rating"), std::string::npos);
}

// Three spellings of no reach: an explicit null, a missing key, and an array that stops after four
// values. A fifth array value is the reach.
TEST(Records, RendezvousReachNullReadsAsAbsent) {
  for (const char* text : {R"({"handle":"a","pubkey":"k","ts":1,"sig":"s","reach":null})",
                           R"({"handle":"a","pubkey":"k","ts":1,"sig":"s"})", R"(["a","k",1,"s"])"}) {
    auto r = transport::rendezvous_from_json(nlohmann::json::parse(text));
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_FALSE(r->reach.has_value()) << text;
  }
  auto with = transport::rendezvous_from_json(nlohmann::json::parse(R"(["a","k",1,"s","r:1/x"])"));
  ASSERT_TRUE(with.ok());
  EXPECT_EQ(with->reach, "r:1/x");
}

TEST(Statements, FieldsJoinedByBarsAfterTheirLabels) {
  core::crypto::Key32 key{};
  key.fill(0xAB);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "ab";
  // The first argument goes in unchanged, its own bar included; the key becomes 64 lowercase hex
  // digits.
  EXPECT_EQ(transport::registration_statement("a|b", key), "tovu-register|a|b|" + hex);
  // An absent reach still leaves its bar at the end. The older form stops after the timestamp, so
  // the two texts differ even without a reach.
  EXPECT_EQ(transport::binding_statement("ann", "PUB", 100, std::nullopt), "tovu-publish|ann|PUB|100|");
  EXPECT_EQ(transport::binding_statement("ann", "PUB", 100, "h:1/r"), "tovu-publish|ann|PUB|100|h:1/r");
  EXPECT_EQ(transport::old_binding_statement("ann", "PUB", 100), "tovu-publish|ann|PUB|100");
  // The third argument is written as the hex of its bytes, so "ab" becomes 6162, and the empty
  // fourth leaves nothing between its bars. The "ff" is copied as given.
  EXPECT_EQ(transport::listing_sig("7.1.1.2", "ann", "ab", "", "ff", 3), "tovu-listing|7.1.1.2|ann|6162||ff|3");
  EXPECT_EQ(transport::rating_statement("FF", 5, 0), "tovu-rate|FF|5|0");
}

}  // namespace
