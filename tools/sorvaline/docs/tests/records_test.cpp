/*
 * Checks the writers of the record layer and the guard in front of them. put_page and
 * put_engine_record store a body under headers that differ in time and flags; check_rewritable
 * decides whether a document may be replaced, and the rewrite functions refuse where it does.
 * Results are read through AtRest, which opens bodies, or from the store beneath it, which holds
 * them sealed.
 */
#include "sorvaline/records.h"

#include "store_fixture.h"

namespace {

using sorvaline::docs::coord_str;
using tovucoords::Czyx;

class Records : public StoreFixture {};

TEST_F(Records, PutPageWritesTheStandardHeader) {
  const Czyx at{3, 1, 1, 7};
  const std::uint64_t before = sorvaline::docs::now_secs();
  ASSERT_TRUE(sorvaline::docs::put_page(*store, at, "hello", "tovu-message", "{\"text\":\"hi\"}").ok());
  auto rec = store->get_record(at);
  ASSERT_TRUE(rec.has_value());
  const auto& h = rec->first;
  EXPECT_EQ(h.title, "hello");
  EXPECT_EQ(h.doc_type, "tovu-message");
  ASSERT_TRUE(h.written_at.has_value());
  EXPECT_GE(*h.written_at, before);
  EXPECT_LE(*h.written_at, sorvaline::docs::now_secs());
  EXPECT_EQ(h.size_bytes, 13u);  // the plain length, not the sealed one
  EXPECT_EQ(h.flags, 15);
  EXPECT_FALSE(h.aux_text_1.has_value());
  EXPECT_TRUE(h.links.empty());
  EXPECT_EQ(atrest::to_string(rec->second), "{\"text\":\"hi\"}");
  // What the store keeps is sealed and 32 bytes longer.
  EXPECT_EQ(store->store().get_record(at)->second.size(), 13u + 32u);
}

// An empty title and kind still count as present, so the flags stay 15, and the empty second body
// replaces "first" completely, down to a size of 0.
TEST_F(Records, EmptyPiecesAndSecondWriteWins) {
  const Czyx at{70, 0, 0, 9};
  ASSERT_TRUE(sorvaline::docs::put_page(*store, at, "", "", "first").ok());
  ASSERT_TRUE(sorvaline::docs::put_page(*store, at, "", "", "").ok());
  auto rec = store->get_record(at);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->first.title, "");
  EXPECT_EQ(rec->first.doc_type, "");
  EXPECT_EQ(rec->first.size_bytes, 0u);
  EXPECT_EQ(rec->first.flags, 15);
  EXPECT_TRUE(rec->second.empty());
}

TEST_F(Records, EngineRecordHasNoTimeAndNoStoredFlags) {
  const Czyx at{70, 0, 0, 1};
  ASSERT_TRUE(sorvaline::docs::put_engine_record(*store, at, "mail folders", "mail-folders", "[]").ok());
  auto h = store->get_record(at)->first;
  EXPECT_FALSE(h.written_at.has_value());
  EXPECT_EQ(h.size_bytes, 2u);
  // 0x000B is 11, a page's 15 less the bit of value 4, which marks the written time.
  EXPECT_EQ(h.flags, 0x000B);  // title, kind, size present
}

TEST(CoordStr, Forms) {
  EXPECT_EQ(coord_str(Czyx{3, 1, 1, 7}), "3.1.1.7");
  EXPECT_EQ(coord_str(Czyx{70, 0, 0, 9}), "70.0.0.9");
  EXPECT_EQ(coord_str(Czyx{255, 255, 255, 255}), "255.255.255.255");
}

// A document may be replaced when it is absent or reads as JSON, sealed or plain. Broken JSON and
// a body sealed under another key are refused, the latter with the underlying cause and error kind
// passed on.
TEST_F(Records, RewriteGuardRefusesDocumentsThatCannotBeRead) {
  const Czyx at{70, 0, 0, 3};
  EXPECT_TRUE(sorvaline::docs::check_rewritable(*store, at).ok());  // absent
  put_json(at, "{\"rules\":[]}");
  EXPECT_TRUE(sorvaline::docs::check_rewritable(*store, at).ok());
  put_raw(at, "{\"rules\":[]}");  // plain JSON of an earlier version
  EXPECT_TRUE(sorvaline::docs::check_rewritable(*store, at).ok());

  put_json(at, "{\"rules\": [trunc");
  auto bad = sorvaline::docs::check_rewritable(*store, at);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "the document at 70.0.0.3 is not readable JSON; it was left untouched");

  put_json(at, "{\"rules\":[]}");
  reopen(key_b());
  auto foreign = sorvaline::docs::check_rewritable(*store, at);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(),
            "the document at 70.0.0.3 could not be read (corrupt: the sealed body at 70.0.0.3 does not open: it is "
            "damaged, or sealed under another key); it was left untouched");
  EXPECT_EQ(foreign.kind(), core::ErrorKind::corrupt);
  // read_json gives an empty result without the cause, so a writer has to ask check_rewritable why
  // a document did not read.
  EXPECT_FALSE(sorvaline::docs::read_json(*store, at).has_value());

  // The whole-document writers refuse, and the sealed body stays as it was.
  const auto before = store->store().get_record(at)->second;
  EXPECT_FALSE(sorvaline::docs::rewrite_page(*store, at, "mail rules", "mail-rules", "{}").ok());
  EXPECT_FALSE(
      sorvaline::docs::rewrite_engine_record(*store, at, "mail rules", "mail-rules", "{}").ok());
  // The sealed bytes are compared, because the body cannot be opened under this key.
  EXPECT_EQ(store->store().get_record(at)->second, before);
  reopen(key_a());
  EXPECT_TRUE(sorvaline::docs::rewrite_page(*store, at, "mail rules", "mail-rules", "{}").ok());
  EXPECT_TRUE(sorvaline::docs::rewrite_page(*store, Czyx{70, 0, 0, 4}, "t", "k", "{}").ok());
}

}  // namespace
