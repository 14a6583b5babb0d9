/*
 * Pins down the byte layout of the store's image and write-ahead log, and what reading them does
 * with sound, torn and damaged input. Small builders assemble images and log frames by hand. Some
 * tests compare them with what DurableStore writes; others feed them, whole or with one rule
 * broken, to load_image, load_image_whole, scan_log_bytes, scan_log or DurableStore::open.
 * Expected results are exact offsets and message texts, so a change of layout, check order or
 * wording shows up here. Tests that touch files work in a TestDir, and the one that installs a
 * fault hook must clear it before its first assertion.
 */
#include <gtest/gtest.h>

// Designated initializers leave the optional overrides unset on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstring>
#include <functional>

#include "test_dir.h"
#include "tovustore/crc32.h"
#include "tovustore/durable.h"
#include "tovustore/fault.h"
#include "tovustore/store_files.h"

using namespace tovustore::durable;
using tovustore::Bytes;

namespace {

// Appends the low byte first whatever the host's byte order: 0x46000003 becomes 03 00 00 46.
// Lengths, keys and checksums in both file formats are laid out this way.
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void put64(Bytes& b, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Joins byte runs in argument order, so an expected file can be written down field by field.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Nine bytes: eight of magic and a version byte of 1. The explicit length 9 fixes how much of the
// literal is taken, and the first frame therefore starts at offset 9.
Bytes wal_header() { return str(std::string("TOVUWAL1\x01", 9)); }

// A frame built field by field, so tests can break any one of them.
struct FrameSpec {
  // 1 is a put and 2 a delete; other values serve the unknown-op cases.
  std::uint8_t op = 1;
  std::uint64_t seq = 1;
  std::uint32_t key = 0x46000003;
  Bytes value;
  // When set, this replaces the length written in the body but not the value bytes, so the two can
  // disagree. The checksum is still taken over the altered body and matches, which lets a scan get
  // as far as the length comparison.
  std::optional<std::uint32_t> declared_v;   // value length field
  std::optional<std::uint32_t> declared_b;   // body length field
  std::optional<std::uint32_t> crc;          // stored checksum
};

// Lays out a frame as body length, checksum, then the body: op (1 byte), sequence (8), key (4),
// value length (4) and the value. The fixed part of a body is 17 bytes, so a frame takes 25 bytes
// plus its value; "abc" gives 28.
Bytes frame(const FrameSpec& f) {
  Bytes body;
  body.push_back(f.op);
  put64(body, f.seq);
  put32(body, f.key);
  put32(body, f.declared_v.value_or(std::uint32_t(f.value.size())));
  body.insert(body.end(), f.value.begin(), f.value.end());
  Bytes out;
  // Overriding the body length leaves the body and its checksum alone, so a declared length of 0
  // still has 17 or more bytes behind it.
  put32(out, f.declared_b.value_or(std::uint32_t(body.size())));
  put32(out, f.crc.value_or(tovustore::crc32(body.data(), body.size())));
  return cat({out, body});
}

// Builds a version 1 image: magic (8 bytes), version (1), checkpoint sequence (8), entry count
// (8), the entries from byte 25, then a checksum. Entries are written in the order given, so a
// caller comparing with the store's output must pass them in ascending key order.
Bytes image(std::uint64_t seq, const std::vector<std::pair<std::uint32_t, Bytes>>& entries,
            std::optional<std::uint64_t> count = {}) {
  Bytes out = str("TOVUIMG1");
  out.push_back(1);
  put64(out, seq);
  // A false count does not disturb the checksum, which covers only the entries.
  put64(out, count.value_or(entries.size()));
  Bytes body;
  for (const auto& [k, v] : entries) {
    put32(body, k);
    put32(body, std::uint32_t(v.size()));
    body.insert(body.end(), v.begin(), v.end());
  }
  out.insert(out.end(), body.begin(), body.end());
  // For no entries this is the CRC of zero bytes, which is 0.
  put32(out, tovustore::crc32(body.data(), body.size()));
  return out;
}

// The same records as this program writes them: version 2, the header's
// own checksum after its 25 bytes.
Bytes image_v2(std::uint64_t seq, const std::vector<std::pair<std::uint32_t, Bytes>>& entries,
               std::optional<std::uint64_t> count = {}) {
  // The entries and their trailing checksum are the same in both versions, so they are copied over
  // and only the header is rebuilt. Entries then start at byte 29 instead of 25.
  Bytes v1 = image(seq, entries, count);
  Bytes out(v1.begin(), v1.begin() + 25);
  out[8] = 2;
  // Taken after the version byte became 2, since that byte is among the 25 covered.
  put32(out, tovustore::crc32(out.data(), 25));
  out.insert(out.end(), v1.begin() + 25, v1.end());
  return out;
}

}  // namespace

// Only what follows the last dot of the file name is replaced: "store.a.b" keeps "store.a". A dot
// in a folder name does not count, so "/d.x/store" has no extension and gains one. The new
// extension may itself hold a dot, as "img.tmp" does.
TEST(FileNames, ExtensionReplaced) {
  struct Case {
    const char* path;
    const char* ext;
    const char* out;
  };
  const Case cases[] = {
      {"/d/store.img", "wal", "/d/store.wal"},
      {"/d/store.img", "img.tmp", "/d/store.img.tmp"},
      {"/d/store.wal", "wal.tmp", "/d/store.wal.tmp"},
      {"/d/store.img", "recovery.log", "/d/store.recovery.log"},
      {"/d.x/store", "lock", "/d.x/store.lock"},
      {"store.a.b", "clean", "store.a.clean"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_extension(c.path, c.ext), c.out);
}

TEST(ImageFormat, GoldenBytesFromCheckpoint) {
  TestDir d;
  auto p = d.file("store.img");
  {
    // The keys go in with the larger first, so the ascending order expected below has to come from
    // the checkpoint and not from the order of the puts. The scope closes the store before its
    // files are read.
    auto s = DurableStore::open(p);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->put({70, 0, 0, 3}, str("ab")).ok());
    ASSERT_TRUE(s->put({1, 0, 0, 0}, str("xyz")).ok());
    ASSERT_TRUE(s->checkpoint().ok());
  }
  // Ascending keys; 70.0.0.3 is stored as 03 00 00 46.
  Bytes expect = cat({str("TOVUIMG1"), Bytes{2}, Bytes{2, 0, 0, 0, 0, 0, 0, 0}, Bytes{2, 0, 0, 0, 0, 0, 0, 0}});
  // Covers the 25 header bytes present so far and lands at offset 25, before any entry is
  // appended.
  put32(expect, tovustore::crc32(expect.data(), 25));
  expect = cat({expect, Bytes{0, 0, 0, 1, 3, 0, 0, 0}, str("xyz"), Bytes{3, 0, 0, 0x46, 2, 0, 0, 0}, str("ab")});
  // Starts at 29, past the header and its checksum, so the two checksums cover separate ranges.
  std::uint32_t crc = tovustore::crc32(expect.data() + 29, expect.size() - 29);
  put32(expect, crc);
  EXPECT_EQ(read_file(p), expect);
  // Ties the builder to the literal bytes, so the tests that rely on image_v2 use the layout the
  // store really writes.
  EXPECT_EQ(image_v2(2, {{0x01000000, str("xyz")}, {0x46000003, str("ab")}}), expect);
  // The checkpoint moved both records into the image, which leaves the log with its header and no
  // frames.
  EXPECT_EQ(read_file(d.file("store.wal")), wal_header());

  auto idx = load_image(p);
  ASSERT_TRUE(idx.ok());
  ASSERT_TRUE(idx->has_value());
  // Two puts were made, numbered 1 and 2, and the image holds the effects of both.
  EXPECT_EQ((*idx)->checkpoint_seq, 2u);
  ASSERT_EQ((*idx)->entries.size(), 2u);
  // Offsets point at the value, not at the record: 29 header bytes plus 8 for key and length give
  // 37. The next value lies after the 3 bytes of "xyz" and another 8, at 48.
  EXPECT_EQ((*idx)->entries[0].second.offset, 37u);
  EXPECT_EQ((*idx)->entries[1].second.offset, 37u + 3 + 8);
}

// Written as version 2 (33 bytes: the header's checksum, then the entries'
// checksum 0); the 29 bytes of an earlier program's empty image still open.
TEST(ImageFormat, EmptyImageIs33BytesAndAnOlderOneOf29StillOpens) {
  TestDir d;
  auto p = d.file("store.img");
  {
    auto s = DurableStore::open(p);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->checkpoint().ok());
  }
  EXPECT_EQ(read_file(p), image_v2(0, {}));
  EXPECT_EQ(read_file(p).size(), 33u);
  {
    auto s = DurableStore::open(p);
    ASSERT_TRUE(s.ok());
    EXPECT_TRUE(s->keys().empty());
  }
  TestDir old;
  auto q = old.file("store.img");
  // 8 magic bytes, the version, 16 zero bytes for sequence and count, and 4 for the checksum of
  // nothing: 29 in all. Spelled out here so that the comparison below also checks the builder.
  const Bytes v1 = cat({str("TOVUIMG1"), Bytes{1}, Bytes(16, 0), Bytes(4, 0)});
  ASSERT_EQ(image(0, {}), v1);
  write_file(q, v1);
  auto s = DurableStore::open(q);
  ASSERT_TRUE(s.ok()) << s.error().display();
  EXPECT_TRUE(s->keys().empty());
}

TEST(ImageFormat, LoadErrors) {
  // Each record takes 4 + 4 + 3 = 11 bytes, so this image has 25 + 22 + 4 = 51 bytes and its
  // version 2 form 55. Those are the end positions named in the trailing-bytes messages.
  Bytes good = image(4, {{1, str("one")}, {2, str("two")}});
  Bytes bad_value = good;
  // The first value byte: 25 for the header, then 8 for the record's key and length. The stored
  // checksum is left as it was and no longer matches.
  bad_value[25 + 8] ^= 1;
  Bytes bad_magic = good;
  bad_magic[0] = 'X';
  Bytes bad_version = good;
  bad_version[8] = 3;
  Bytes long_value = image(1, {{1, str("one")}});
  // The low byte of the first record's length, which turns 3 into 200 in a file of 40 bytes.
  // load_image reports the overrun itself rather than the checksum, which is wrong here too.
  long_value[25 + 4] = 200;  // L runs past the end
  // The count alone is false; the entries and their checksum are sound. The refusal therefore has
  // to come from weighing the count against the file's length.
  Bytes many = image(1, {{1, str("one")}}, 1000000000000ull);
  // This program's images: every header field covered by the header's
  // checksum, so no flipped bit decides what an open reads or skips.
  const Bytes good2 = image_v2(4, {{1, str("one")}, {2, str("two")}});
  // Works on a copy, so each case differs from the sound version 2 image in a single bit. For the
  // version byte, 2 ^ 1 gives 3, a version that is refused before the header checksum is looked
  // at.
  auto flipped = [&](std::size_t byte, std::uint8_t bit) {
    Bytes b = good2;
    b[byte] ^= bit;
    return b;
  };
  // Appends 100 bytes that are not all alike, so they cannot pass for zero padding.
  auto trailing = [](Bytes b) {
    for (int i = 0; i < 100; ++i) b.push_back(std::uint8_t(i * 37 + 11));
    return b;
  };

  struct Case {
    const char* name;
    Bytes bytes;
    StoreErrorKind kind;
    // Compared as a prefix, which lets checksum cases leave out the computed values. {P} stands
    // for the image's path, known only once the case has its folder.
    std::string text;  // prefix
  };
  const Case cases[] = {
      {"28 bytes", Bytes(28, 0), StoreErrorKind::Corrupt, "image {P} is 28 bytes, shorter than a header"},
      {"magic", bad_magic, StoreErrorKind::Corrupt, "image magic mismatch"},
      {"version", bad_version, StoreErrorKind::Corrupt, "image version 3 is not 1 or 2"},
      {"v2 magic", flipped(2, 0x01), StoreErrorKind::Corrupt, "image magic mismatch"},
      {"v2 version", flipped(8, 0x01), StoreErrorKind::Corrupt, "image version 3 is not 1 or 2"},
      {"v2 checkpoint sequence bit 40", flipped(9 + 5, 0x01), StoreErrorKind::Corrupt,
       "image header checksum 0x"},
      {"v2 entry count", flipped(17, 0x01), StoreErrorKind::Corrupt, "image header checksum 0x"},
      {"v2 header checksum", flipped(25, 0x80), StoreErrorKind::Corrupt, "image header checksum 0x"},
      {"v2 value byte", flipped(29 + 8, 0x01), StoreErrorKind::Corrupt, "image checksum 0x"},
      {"v2 too short for its header", Bytes(good2.begin(), good2.begin() + 31), StoreErrorKind::Corrupt,
       "image {P} is 31 bytes, shorter than a header"},
      {"v2 bytes after the checksum", trailing(good2), StoreErrorKind::Corrupt,
       "image {P} has 100 bytes after its checksum, which ends at byte 55"},
      {"v1 bytes after the checksum", trailing(good), StoreErrorKind::Corrupt,
       "image {P} has 100 bytes after its checksum, which ends at byte 51"},
      {"value byte", bad_value, StoreErrorKind::Corrupt, "image checksum 0x"},
      {"value length", long_value, StoreErrorKind::Corrupt, "image value truncated"},
      {"count beyond length", many, StoreErrorKind::Corrupt, "image declares 1000000000000 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir d;
    auto p = d.file("store.img");
    write_file(p, c.bytes);
    std::string want = c.text;
    if (auto at = want.find("{P}"); at != std::string::npos) want.replace(at, 3, p);
    auto r = load_image(p);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_TRUE(r.error().text.starts_with(want)) << r.error().text;
    // The engine's whole-image read refuses too (checksum first, so its
    // verdict on a count beyond the length is a truncated record).
    auto w = load_image_whole(p);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.error().kind, StoreErrorKind::Corrupt);
    // Opening refuses and leaves the image as it was.
    auto s = DurableStore::open(p);
    ASSERT_FALSE(s.ok());
    // An open that fails must not rewrite or remove the image, since these bytes may be the only
    // copy of the data.
    EXPECT_EQ(read_file(p), c.bytes);
  }
}

TEST(ImageFormat, ChecksumMessageShowsComputedThenStored) {
  TestDir d;
  auto p = d.file("store.img");
  Bytes img = image(1, {{7, str("v")}});
  // The entries start at 25 and end 4 bytes before the end of the file, so their length is the
  // size less 29: here 38 - 29 = 9, one record with a one-byte value.
  std::uint32_t computed = tovustore::crc32(img.data() + 25, img.size() - 29);
  // Damages the stored checksum instead of the data, so the computed value stays as taken above
  // and the order of the two numbers in the message can be told apart.
  img[img.size() - 4] ^= 0xFF;
  std::uint32_t stored = std::uint32_t(img[img.size() - 4]) | (std::uint32_t(img[img.size() - 3]) << 8) |
                         (std::uint32_t(img[img.size() - 2]) << 16) | (std::uint32_t(img[img.size() - 1]) << 24);
  write_file(p, img);
  char want[64];
  std::snprintf(want, sizeof want, "image checksum 0x%08x != 0x%08x", computed, stored);
  auto r = load_image(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, want);
  EXPECT_EQ(r.error().display(), std::string("corrupt: ") + want);
}

TEST(ImageFormat, CountPromisingMoreThanFileHoldsFailsCleanly) {
  TestDir d;
  auto p = d.file("store.img");
  // Says 3 entries, holds 1 (+ a few spare bytes so the count passes the bound).
  Bytes img = image(1, {{7, str("v")}}, 3);
  // The zeros go in before the checksum, which was taken without them. They leave 25 bytes between
  // header and checksum, room for three records of the 8-byte minimum, so a count of 3 passes the
  // bound and the failure must come later.
  img.insert(img.end() - 4, 16, 0);
  write_file(p, img);
  auto r = load_image(p);
  ASSERT_FALSE(r.ok());
  // Either kind is accepted: the test asks for an error, not for a particular step to find it.
  EXPECT_TRUE(r.error().kind == StoreErrorKind::Io || r.error().kind == StoreErrorKind::Corrupt);
  auto w = load_image_whole(p);
  ASSERT_FALSE(w.ok());
}

TEST(ImageFormat, EngineReadRefusesWhatTheFileCannotHoldAndAFlippedByte) {
  TestDir d;
  auto p = d.file("store.img");
  // Count 2, one whole entry and 4 stray bytes: the second entry cannot fit.
  Bytes img = cat({str("TOVUIMG1"), Bytes{1}, Bytes{1, 0, 0, 0, 0, 0, 0, 0}, Bytes{2, 0, 0, 0, 0, 0, 0, 0},
                   Bytes{7, 0, 0, 0, 1, 0, 0, 0}, str("v"), Bytes{9, 9, 9, 9}});
  // The checksum covers the stray bytes as well and so matches, leaving the count as the only
  // thing wrong. The file is 42 bytes long; less 29 for header and checksum, 13 remain, and 13 / 8
  // allows one record.
  put32(img, tovustore::crc32(img.data() + 25, img.size() - 25));
  write_file(p, img);
  auto w = load_image_whole(p);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text, "image declares 2 entries but its 42 bytes hold at most 1");
  // Opening in engine mode passes on the same refusal, with the error kind in front.
  auto e = DurableStore::open(p, StoreMode::Engine);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().display(), "corrupt: image declares 2 entries but its 42 bytes hold at most 1");
  // One entry, its checksum in place: read; then a flipped value byte is a
  // checksum failure.
  Bytes one = cat({str("TOVUIMG1"), Bytes{1}, Bytes{1, 0, 0, 0, 0, 0, 0, 0}, Bytes{1, 0, 0, 0, 0, 0, 0, 0},
                   Bytes{7, 0, 0, 0, 1, 0, 0, 0}, str("v")});
  put32(one, tovustore::crc32(one.data() + 25, one.size() - 25));
  write_file(p, one);
  // Shows that the image is accepted as built, so the refusal after the flip below can only be due
  // to that one byte.
  ASSERT_TRUE(load_image_whole(p).ok());
  one[25 + 8] ^= 1;
  write_file(p, one);
  auto c = load_image_whole(p);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().text.starts_with("image checksum 0x")) << c.error().text;
}

TEST(LogFormat, GoldenFrameBytes) {
  TestDir d;
  auto p = d.file("store.img");
  {
    // No checkpoint is made, so both frames are still in the log once the store is closed. The put
    // takes sequence 1 and the delete 2.
    auto s = DurableStore::open(p);
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->put({70, 0, 0, 3}, str("xy")).ok());
    ASSERT_TRUE(s->erase({70, 0, 0, 3}).ok());
  }
  Bytes put_body = cat({Bytes{1}, Bytes{1, 0, 0, 0, 0, 0, 0, 0}, Bytes{3, 0, 0, 0x46}, Bytes{2, 0, 0, 0}, str("xy")});
  Bytes del_body = cat({Bytes{2}, Bytes{2, 0, 0, 0, 0, 0, 0, 0}, Bytes{3, 0, 0, 0x46}, Bytes{0, 0, 0, 0}});
  Bytes expect = wal_header();
  // 17 fixed bytes and the 2 of "xy". The delete below carries no value, so its body is just the
  // 17.
  put32(expect, 19);
  put32(expect, tovustore::crc32(put_body.data(), put_body.size()));
  expect.insert(expect.end(), put_body.begin(), put_body.end());
  put32(expect, 17);
  put32(expect, tovustore::crc32(del_body.data(), del_body.size()));
  expect.insert(expect.end(), del_body.begin(), del_body.end());
  EXPECT_EQ(read_file(d.file("store.wal")), expect);
  // The first frame starts after the 9-byte log header and spans 8 + 19 = 27 bytes. encode_frame
  // must give exactly what the store put in the file.
  EXPECT_EQ(encode_frame(1, WalOp::Put, 0x46000003, str("xy")), Bytes(expect.begin() + 9, expect.begin() + 9 + 27));
}

// The check order of the log scan: each case breaks one rule, and the
// earliest rule in the order decides.
TEST(LogScan, CheckOrderTable) {
  const Bytes h = wal_header();
  const Bytes f1 = frame({.seq = 1, .value = str("abc")});
  const Bytes f2 = frame({.seq = 2, .value = str("de")});
  // Where the second frame starts: 9 + 28 = 37. Cases that lose or damage the second frame report
  // this offset.
  const std::uint64_t at2 = 9 + f1.size();
  Bytes torn_last = cat({h, f1, f2});
  torn_last.pop_back();
  Bytes too_long = cat({h, f1, f2});
  // Cutting a byte as well breaks two rules at once: the last frame is incomplete and its length
  // is over the limit. The expected message shows that the limit is checked first, so such a
  // length is not taken for an interrupted write.
  too_long.pop_back();
  too_long[at2] = 0x00;  // B = 80,000,000 = 0x04C4B400
  too_long[at2 + 1] = 0xB4;
  too_long[at2 + 2] = 0xC4;
  too_long[at2 + 3] = 0x04;

  struct Case {
    const char* name;
    Bytes log;
    // Frames with a sequence up to this one are checked but left out of the result, as the image
    // already holds them.
    std::uint64_t s;
    // expected: torn at / sound end, or a damage message
    std::optional<std::string> damage;
    bool torn;
    // The offset just past the last sound frame. Skipped frames count towards it, so "skip seq <=
    // S" still ends at 9 + 28 + 27 = 64 while returning one frame.
    std::uint64_t end;
    std::size_t frames;
  };
  // The table separates a torn log, which scans successfully and ends early, from a damaged one,
  // which is an error. Missing bytes at the end, or nothing but zeros up to the end, count as
  // torn; zeros with data after them are damage. An eight-byte zero frame passes the checksum, as
  // the CRC of an empty body is 0, and falls to the 17-byte minimum instead.
  const Case cases[] = {
      {"empty file", Bytes{}, 0, {}, true, 0, 0},
      {"8 bytes", Bytes(h.begin(), h.begin() + 8), 0, {}, true, 0, 0},
      {"header only", h, 0, {}, false, 9, 0},
      {"bad magic", cat({str("TOVUWAL2"), Bytes{1}}), 0, "write-ahead log magic mismatch", false, 0, 0},
      {"bad version", cat({str("TOVUWAL1"), Bytes{3}}), 0, "write-ahead log version 3 is not 1", false, 0, 0},
      {"two frames", cat({h, f1, f2}), 0, {}, false, 9 + f1.size() + f2.size(), 2},
      {"skip seq <= S", cat({h, f1, f2}), 1, {}, false, 9 + f1.size() + f2.size(), 1},
      {"head cut", cat({h, f1, Bytes{5, 0, 0}}), 0, {}, true, at2, 1},
      {"last frame lacks a byte", torn_last, 0, {}, true, at2, 1},
      {"length over limit beats torn", too_long, 0,
       "write-ahead log damaged at byte " + std::to_string(at2) + ": frame length 80000000 exceeds the 67108864-byte limit",
       false, 0, 0},
      {"B=0 crc 0 then more bytes", cat({h, Bytes(8, 0), f1}), 0,
       "write-ahead log damaged at byte 9: frame body 0 bytes, need 17", false, 0, 0},
      {"B=0 crc nonzero", cat({h, frame({.value = {}, .declared_b = 0, .crc = 5})}), 0,
       "write-ahead log damaged at byte 9: frame checksum 0x00000000 != 0x00000005", false, 0, 0},
      {"checksum before body size", cat({h, Bytes{3, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3}}), 0,
       "write-ahead log damaged at byte 9: frame checksum 0x", false, 0, 0},
      {"value length disagrees", cat({h, frame({.value = str("abc"), .declared_v = 2})}), 0,
       "write-ahead log damaged at byte 9: frame declares 2 value bytes but carries 3", false, 0, 0},
      {"unknown op", cat({h, frame({.op = 3, .value = {}})}), 0,
       "write-ahead log damaged at byte 9: unknown op 3", false, 0, 0},
      {"damage in skipped frame still fails", cat({h, frame({.op = 9, .seq = 1}), f2}), 5,
       "write-ahead log damaged at byte 9: unknown op 9", false, 0, 0},
      {"delete with value bytes accepted", cat({h, frame({.op = 2, .seq = 1, .value = str("zz")})}), 0, {},
       false, 9 + 27, 1},
      {"zero tail is torn", cat({h, f1, Bytes(100, 0)}), 0, {}, true, at2, 1},
      {"zero tail of 3 bytes is torn", cat({h, f1, Bytes(3, 0)}), 0, {}, true, at2, 1},
      {"zeros then data is damage", cat({h, f1, Bytes(16, 0), f2}), 0,
       "write-ahead log damaged at byte " + std::to_string(at2) + ": frame body 0 bytes, need 17", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = scan_log_bytes(c.log, c.s);
    // Damage cases carry placeholder values for torn, end and frames; they are not compared,
    // because a failed scan has no result to look at.
    if (c.damage) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, StoreErrorKind::Corrupt);
      EXPECT_TRUE(r.error().text.starts_with(*c.damage)) << r.error().text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->torn, c.torn);
    EXPECT_EQ(r->end, c.end);
    EXPECT_EQ(r->frames.size(), c.frames);
  }
  // Frame contents: a delete keeps no value whatever V says.
  auto del = scan_log_bytes(cat({h, frame({.op = 2, .seq = 7, .key = 0x01020304, .value = str("zz")})}), 0);
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del->frames[0].seq, 7u);
  // The key's most significant byte is the first component, so 0x01020304 reads as 1, 2, 3, 4.
  EXPECT_EQ(del->frames[0].key, (tovucoords::Czyx{1, 2, 3, 4}));
  // The missing value is what marks a delete; the two bytes "zz" must not make it look like a put.
  EXPECT_FALSE(del->frames[0].value.has_value());
}

// Every length short of the 9-byte header is tried, from an empty file to 8 bytes. No frame can
// have been lost from such a log, so the open writes a fresh header and reports neither a torn
// tail nor a recovery.
TEST(LogOpen, ShortLogRebuiltAsHeader) {
  for (std::size_t n = 0; n <= 8; ++n) {
    SCOPED_TRACE(n);
    TestDir d;
    const Bytes h = wal_header();
    // No image is written beside the log, so this also shows that a store opens without one.
    write_file(d.file("store.wal"), Bytes(h.begin(), h.begin() + long(n)));
    auto s = DurableStore::open(d.file("store.img"));
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_FALSE(s->torn_tail_at().has_value());
    EXPECT_EQ(read_file(d.file("store.wal")), wal_header());
    EXPECT_FALSE(file_exists(d.file("store.recovery.log")));
  }
}

// display() puts a prefix for the kind before the text, and "no portal" is the one for Denied.
// debug() quotes the text and escapes quotation marks inside it. os() builds its text from an
// errno value, here 2, with the number at the end.
TEST(StoreErrorForms, DisplayAndDebug) {
  EXPECT_EQ(StoreError::io("x").display(), "io: x");
  EXPECT_EQ(StoreError::corrupt("y").display(), "corrupt: y");
  EXPECT_EQ(StoreError::denied("z").display(), "no portal: z");
  EXPECT_EQ(StoreError::denied("store a\"b").debug(), "Denied(\"store a\\\"b\")");
  EXPECT_EQ(StoreError::io("t").debug(), "Io(\"t\")");
  EXPECT_EQ(StoreError::corrupt("c").debug(), "Corrupt(\"c\")");
  EXPECT_EQ(StoreError::os(2).text, "No such file or directory (os error 2)");
}

// A torn tail is written as Some(9) and its absence as None, so an offset of 0 could not be
// confused with no tear. The line ends in a newline.
TEST(RecoveryLine, Format) {
  EXPECT_EQ(recovery_line(1700000000, 5, 3, std::nullopt, 120),
            "epoch=1700000000 recovered: checkpoint_seq=5 frames_replayed=3 torn_tail_at=None wal_bytes=120\n");
  EXPECT_EQ(recovery_line(0, 0, 0, 9, 9),
            "epoch=0 recovered: checkpoint_seq=0 frames_replayed=0 torn_tail_at=Some(9) wal_bytes=9\n");
}

// A store an earlier build wrote (three records checkpointed, then two puts
// and a delete left in the log): it opens with every checksum matching, and
// a flipped byte in either file is refused before any value is handed out.
TEST(OlderStore, OpensAndADamagedCopyIsRefused) {
  // A relative path, so the test has to run from the folder that holds testdata.
  const std::string from = "testdata/older-store/";
  struct Case {
    const char* name;
    const char* file;   // the file given a flipped byte; none for the sound copy
    // 1 means the last byte, which in the image is the top byte of the stored checksum.
    std::size_t at;     // offset from the end of that file
    const char* error;  // start of the refusal
  };
  const Case cases[] = {
      {"sound", nullptr, 0, nullptr},
      {"image value byte", "store.img", 100, "corrupt: image checksum 0x"},
      {"image checksum", "store.img", 1, "corrupt: image checksum 0x"},
      {"log value byte", "store.wal", 3, "corrupt: write-ahead log damaged at byte "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir d;
    // The files are copied to a fresh folder because opening a store can write beside them and the
    // originals must stay as they are.
    for (const char* f : {"store.img", "store.wal"}) {
      Bytes bytes = read_file(from + f);
      // With an empty file the subtraction below would wrap around and index far outside the
      // buffer.
      ASSERT_FALSE(bytes.empty()) << f;
      // The null test has to come first: a std::string cannot be built from a null pointer, and
      // the sound case has no file name.
      if (c.file && std::string(c.file) == f) bytes[bytes.size() - c.at] ^= 0x20;
      write_file(d.file(f), bytes);
    }
    auto s = DurableStore::open(d.file("store.img"));
    if (c.error) {
      // Open may take the store and refuse at the first read instead; either
      // way no value comes back.
      std::string refusal;
      if (!s.ok()) {
        refusal = s.error().display();
      } else {
        auto r = s->read(tovucoords::Czyx::from_key(0x46000003));
        ASSERT_FALSE(r.ok());
        refusal = r.error().display();
      }
      EXPECT_TRUE(refusal.starts_with(c.error)) << refusal;
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().display();
    // The image covers writes 1 to 3, and the three replayed frames are the two puts and the
    // delete that followed.
    EXPECT_EQ(s->checkpoint_seq(), 3u);
    EXPECT_EQ(s->frames_replayed(), 3u);
    // Covers a value replaced in the log, a long one, one found only in the log, and a key the log
    // deleted. For the last, the read must succeed and return nothing, which is different from an
    // error.
    const std::pair<std::uint32_t, std::optional<std::string>> want[] = {
        {0x01020304, "rewritten after the checkpoint"},
        {0x46000003, std::string(5000, 'x') + "end"},
        {0x55000001, "only in the log"},
        {0x7f000001, std::nullopt},
    };
    for (const auto& [key, value] : want) {
      auto got = s->read(tovucoords::Czyx::from_key(key));
      ASSERT_TRUE(got.ok()) << got.error().display();
      if (!value) {
        EXPECT_FALSE(got->has_value());
      } else {
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ(std::string(got->value().begin(), got->value().end()), *value);
      }
    }
  }
}

// A log of many read chunks, with frames that cross them and one longer
// than several: reading the file gives what checking the same bytes in
// memory gives, sound, torn, zero-tailed or damaged, and a failed read is an
// error.
TEST(LogScan, ALongLogReadInChunksAgreesWithTheBytesInMemory) {
  Bytes sound = wal_header();
  auto add = [&](const Bytes& f) { sound.insert(sound.end(), f.begin(), f.end()); };
  std::uint64_t seq = 0;
  // Each frame is 25 + 3001 = 3026 bytes, about 9 MB together. The fill byte repeats every 256
  // frames, so key and sequence are what tell frames with equal values apart.
  for (int i = 0; i < 3000; ++i)
    add(frame({.seq = ++seq, .key = std::uint32_t(i), .value = Bytes(3001, std::uint8_t(i))}));
  // Start of the long frame, 2,600,025 bytes in size. The cut at +1,500,000 and the flip at
  // +2,000,000 both fall inside its value.
  const std::size_t big_at = sound.size();
  add(frame({.seq = ++seq, .key = 7, .value = Bytes(2600000, 0x5a)}));
  for (int i = 0; i < 500; ++i)
    add(frame({.op = std::uint8_t(i % 3 ? 1 : 2), .seq = ++seq, .key = std::uint32_t(i),
               .value = Bytes(i % 3 ? 777 : 0, 1)}));
  // Guards the premise of the test: if the log shrank below 8 MiB, it might no longer need many
  // reads.
  ASSERT_GT(sound.size(), std::size_t(8) << 20);

  struct Case {
    const char* name;
    // A function rather than the bytes themselves, so a copy of this log of nearly 12 MB is made
    // only when its case runs.
    std::function<Bytes()> log;
    int fail_read = 0;  // fail the n-th read of the log, 0 for none
  };
  // The lambdas refer to the local log and offset, which outlive the loop below. The last case
  // uses the sound log, so its error can only come from the failed read.
  const Case cases[] = {
      {"sound", [&] { return sound; }},
      {"cut inside the long frame", [&] { return Bytes(sound.begin(), sound.begin() + long(big_at) + 1500000); }},
      {"cut a byte short", [&] { return Bytes(sound.begin(), sound.end() - 1); }},
      {"zero tail", [&] { return cat({sound, Bytes(3 << 20, 0)}); }},
      {"flipped byte in the long frame", [&] { Bytes b = sound; b[big_at + 2000000] ^= 1; return b; }},
      {"flipped byte late in the file", [&] { Bytes b = sound; b[b.size() - 100] ^= 4; return b; }},
      {"third read fails", [&] { return sound; }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir d;
    const Bytes log = c.log();
    write_file(d.file("store.wal"), log);
    int reads = 0;
    // Installed after the log is written, so that setting up the file is not affected.
    if (c.fail_read)
      set_fault_hook([&](FileOp op, const std::string& path, std::size_t) {
        FaultAction a;
        // The counter moves only for reads of a .wal path, because && stops at the first false
        // term. An action left at its defaults lets the call go ahead.
        if (op == FileOp::Read && path.ends_with(".wal") && ++reads == c.fail_read) a.fail_errno = EIO;
        return a;
      });
    auto from_file = scan_log(d.file("store.wal"), 2);
    // Must come before the assertions: a failing ASSERT leaves the test at once, and the hook
    // would stay installed with references to locals that are gone.
    set_fault_hook(nullptr);
    if (c.fail_read) {
      ASSERT_FALSE(from_file.ok());
      EXPECT_EQ(from_file.error().display(), "io: Input/output error (os error 5)");
      continue;
    }
    auto in_memory = scan_log_bytes(log, 2);
    ASSERT_EQ(from_file.ok(), in_memory.ok());
    if (!in_memory.ok()) {
      // The texts are compared whole, so byte offsets and checksum values must agree as well,
      // however the file was divided into reads.
      EXPECT_EQ(from_file.error().display(), in_memory.error().display());
      continue;
    }
    EXPECT_EQ(from_file->torn, in_memory->torn);
    EXPECT_EQ(from_file->end, in_memory->end);
    // Has to stop the test on a mismatch, since the loop uses one index for both lists.
    ASSERT_EQ(from_file->frames.size(), in_memory->frames.size());
    for (std::size_t i = 0; i < in_memory->frames.size(); ++i) {
      const WalFrame& a = from_file->frames[i];
      const WalFrame& b = in_memory->frames[i];
      // Stops at the first differing frame; otherwise a single slip could report thousands.
      ASSERT_TRUE(a.seq == b.seq && a.key == b.key && a.value == b.value) << "frame " << i;
    }
  }
}
