/*
 * Checks the byte-level layer under the store: the running checksum, the tagged header encoding,
 * length-prefixed text, and the frame that joins a header to a body. The checksum tests rely on
 * published check values, stored results and a slow bitwise loop, so the fast code is never its
 * own reference. The header and frame tests mostly compare with bytes written out by hand, so
 * encoder and decoder cannot drift together unnoticed. The tests share no state, only two small
 * helpers that build byte vectors.
 */
#include <gtest/gtest.h>

#include "tovustore/crc32.h"
#include "tovustore/record_codec.h"

using tovucoords::Czyx;
using tovucoords::TovuHeader;
using tovustore::Bytes;
namespace rc = tovustore::record_codec;

namespace {
// Takes ints so that chars, small numbers and values above 127 can mix in one braced list; the
// cast keeps the low 8 bits of each.
Bytes b(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(std::uint8_t(x));
  return out;
}
}  // namespace

TEST(Crc32, KnownValues) {
  EXPECT_EQ(tovustore::crc32("", 0), 0u);
  EXPECT_EQ(tovustore::crc32("123456789", 9), 0xCBF43926u);
  std::string s = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(tovustore::crc32(s.data(), s.size()), 0x414FA339u);
  // Running form equals one pass, across the 8-byte stride.
  auto part = tovustore::crc32_update(tovustore::crc32(s.data(), 13), s.data() + 13, s.size() - 13);
  // The 43-byte sentence is cut into 13 and 30 bytes. A finished checksum is itself the value to
  // continue from, so callers need no separate unfinished state.
  EXPECT_EQ(part, 0x414FA339u);
}

namespace {
// Bit by bit, as the polynomial defines it: the reference the fast CRC must equal.
std::uint32_t crc_by_bits(const std::uint8_t* p, std::size_t n) {
  // Starting from all ones makes leading zero bytes count. With no input, the final inversion
  // turns this back into 0, the value expected for an empty buffer.
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    // Bits leave at the low end, so the polynomial is in its reflected form; it is folded in only
    // when the bit shifted out was 1.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return ~c;
}

// Since 131 is odd, the bytes run through all 256 values before repeating, so a swapped or skipped
// block shows up in the checksum. The seed shifts every byte by the same amount.
Bytes pattern(std::size_t len, unsigned seed) {
  Bytes out(len);
  for (std::size_t i = 0; i < len; ++i) out[i] = std::uint8_t(i * 131 + seed);
  return out;
}
}  // namespace

// Values the store's files already hold were computed by the earlier
// table-driven CRC; these are its results, so stored checksums keep matching.
TEST(Crc32, SameValuesAsTheEarlierImplementation) {
  struct Case {
    std::size_t len;
    unsigned seed;
    std::uint32_t crc;
  };
  const Case cases[] = {
      {1, 0, 0xD202EF8Du},       {7, 1, 0x73D950DCu},        {8, 2, 0x8B876AE9u},
      {15, 3, 0x43FB8EB9u},      {63, 4, 0xF552D14Eu},       {64, 5, 0x0AE54428u},
      {255, 6, 0xF1BF28F7u},     {256, 7, 0x0D75AD75u},      {4121, 8, 0x66C41F82u},
      {65536, 9, 0x7B546DFFu},   {1000003, 10, 0x9D7C8C88u}, {4194304, 11, 0xF5E2C765u},
  };
  for (const Case& c : cases) {
    Bytes data = pattern(c.len, c.seed);
    EXPECT_EQ(tovustore::crc32(data.data(), data.size()), c.crc) << "length " << c.len;
  }
  // An empty piece, as an empty vector hands it over (no buffer at all),
  // leaves a running value alone.
  const Bytes abc = pattern(3, 0);
  const std::uint32_t running = tovustore::crc32(abc.data(), abc.size());
  EXPECT_EQ(tovustore::crc32_update(running, nullptr, 0), running);
  EXPECT_EQ(tovustore::crc32_update(running, Bytes().data(), 0), running);
  // A register that began at 0 would stay 0 over this whole MiB, so the nonzero result also proves
  // the starting value.
  Bytes zeros(1 << 20, 0);
  EXPECT_EQ(tovustore::crc32(zeros.data(), zeros.size()), 0xA738EA1Cu);
}

// Every length and start alignment around the sizes where a folding CRC
// changes strategy, whole and split at awkward points, against the bitwise
// definition.
TEST(Crc32, EqualsTheBitwiseDefinitionAtEveryAlignmentAndSplit) {
  // The furthest read ends at 63 + 8191 = 8254, inside the 9000 bytes.
  const Bytes data = pattern(9000, 77);
  const std::size_t lens[] = {0, 1, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129,
                              255, 256, 257, 511, 512, 1023, 1024, 4096, 4121, 8191};
  for (std::size_t len : lens)
    for (std::size_t start = 0; start < 64; start += 7) {
      const std::uint8_t* p = data.data() + start;
      const std::uint32_t want = crc_by_bits(p, len);
      EXPECT_EQ(tovustore::crc32(p, len), want) << "length " << len << " at " << start;
      // For length 16 the cuts are 1, 5 and 12; for short lengths some coincide or fall on an end,
      // which also tests empty pieces.
      for (std::size_t cut : {std::size_t(1), len / 3, len - len / 4}) {
        // Only cut 1 of length 0 gets here; without the skip, len - cut would wrap around to a
        // huge size.
        if (cut > len) continue;
        EXPECT_EQ(tovustore::crc32_update(tovustore::crc32(p, cut), p + cut, len - cut), want)
            << "length " << len << " at " << start << " cut " << cut;
      }
    }
}

// Golden encodings: header -> exact bytes -> header (with flags as decoded).
TEST(HeaderCodec, GoldenBytes) {
  struct Case {
    const char* name;
    TovuHeader header;
    Bytes bytes;
    std::uint16_t flags_after;
  };
  TovuHeader title_only;
  // An empty title is still present: it is written as tag 1 with a zero length, unlike a title
  // never set, which writes nothing.
  title_only.title = "";
  TovuHeader derived_only;
  derived_only.title = "t";
  derived_only.doc_type = "page";
  derived_only.written_at = 0;
  derived_only.size_bytes = 5;
  derived_only.flags = 0x000F;
  TovuHeader listing;
  listing.flags = 0x0400;
  TovuHeader stamp_and_code;
  stamp_and_code.stamp = 42;
  stamp_and_code.aux_code = 7;
  stamp_and_code.links = {Czyx{70, 0, 0, 3}};
  TovuHeader aux;
  aux.aux_text_1 = "a";
  aux.aux_text_2 = "";
  aux.aux_num_1 = 1;
  aux.aux_num_2 = 0;  // not written
  aux.aux_opt_1 = 0;  // written: optional and present
  aux.aux_opt_2 = 2;
  aux.flags = 0x0010;

  const Case cases[] = {
      {"empty", TovuHeader{}, Bytes{}, 0},
      {"title only", title_only, b({1, 0, 0, 0, 0}), 0x0001},
      {"derived bits write no tag 12", derived_only,
       b({1, 1, 0, 0, 0, 't', 2, 4, 0, 0, 0, 'p', 'a', 'g', 'e', 3, 0, 0, 0, 0, 0, 0, 0, 0, 4, 5,
          0, 0, 0, 0, 0, 0, 0}),
       0x000F},
      {"listing flag", listing, b({0x0C, 0x00, 0x04}), 0x0400},
      {"tag 15 before tag 14; links big-endian", stamp_and_code,
       b({7, 1, 0, 70, 0, 0, 3, 15, 42, 0, 0, 0, 0, 0, 0, 0, 14, 7, 0}), 0x0080},
      {"aux fields", aux,
       b({5, 1, 0, 0, 0, 'a', 6, 0, 0, 0, 0, 8, 1, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0,
          11, 2, 0, 0, 0, 0, 0, 0, 0, 12, 0x10, 0}),
       0x0070},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rc::encode_header(c.header), c.bytes);
    auto back = rc::decode_header(c.bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->flags, c.flags_after);
    // The decoder works out flag bits from the fields it finds, so a header encoded with flags 0
    // comes back with some set. Only the flags are replaced; every other field must match.
    TovuHeader expect = c.header;
    expect.flags = c.flags_after;
    EXPECT_EQ(*back, expect);
  }
}

TEST(HeaderCodec, DecodeRules) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool valid;
  };
  // In the UTF-8 rows, 0x28 is no continuation byte after 0xC3, 0xC0 0xAF is a two-byte form of
  // '/', and 0xED 0xA0 0x80 would be U+D800. The accepted 0xE2 0x82 0xAC is U+20AC.
  const Case cases[] = {
      {"stored derived bits ignored", b({12, 0xFF, 0x00}), true},
      {"tag 13 undefined", b({13}), false},
      {"tag 0 undefined", b({0}), false},
      {"tag 16 undefined", b({16, 0}), false},
      {"text runs past end", b({1, 5, 0, 0, 0, 'a'}), false},
      {"text length prefix short", b({1, 0, 0}), false},
      {"invalid utf8", b({2, 2, 0, 0, 0, 0xC3, 0x28}), false},
      {"overlong utf8", b({2, 2, 0, 0, 0, 0xC0, 0xAF}), false},
      {"surrogate utf8", b({2, 3, 0, 0, 0, 0xED, 0xA0, 0x80}), false},
      {"7 bytes after tag 3", b({3, 1, 2, 3, 4, 5, 6, 7}), false},
      {"one byte after tag 12", b({12, 1}), false},
      {"links short", b({7, 2, 0, 1, 2, 3, 4}), false},
      {"zero links", b({7, 0, 0}), true},
      {"multi-byte utf8 passes", b({1, 3, 0, 0, 0, 0xE2, 0x82, 0xAC}), true},
      {"tags in any order", b({14, 1, 0, 15, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rc::decode_header(c.bytes).has_value(), c.valid);
  }
  // Of the stored 0x00FF only 0x0010 is kept; the other low bits follow from fields, and none is
  // present here.
  EXPECT_EQ(rc::decode_header(b({12, 0xFF, 0x00}))->flags, 0x0010);
}

TEST(HeaderCodec, RepeatedTagsLaterWinsLinksAddUp) {
  auto h = rc::decode_header(b({1, 1, 0, 0, 0, 'a', 1, 1, 0, 0, 0, 'b', 7, 1, 0, 1, 2, 3, 4, 7, 1,
                                0, 5, 6, 7, 8}));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->title, "b");
  ASSERT_EQ(h->links.size(), 2u);
  EXPECT_EQ(h->links[1], (Czyx{5, 6, 7, 8}));
}

TEST(HeaderCodec, MoreLinksThanOneCountRoundTrip) {
  TovuHeader h;
  // A link count has two bytes, so one tag 7 holds at most 65535 links. 70000 forces a second one,
  // which decoding must append to the first.
  for (std::uint32_t i = 0; i < 70000; ++i) h.links.push_back(Czyx::from_key(i));
  // Decoding sets the derived flags, so they must be set here too for the whole headers to compare
  // equal.
  h.refresh_flags();
  auto back = rc::decode_header(rc::encode_header(h));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

TEST(TakeUtf8, Table) {
  auto r = rc::take_utf8(b({2, 0, 0, 0, 'h', 'i', 9}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first, "hi");
  EXPECT_EQ(r->second.size(), 1u);
  EXPECT_FALSE(rc::take_utf8(b({2, 0, 0})));
  EXPECT_FALSE(rc::take_utf8(b({3, 0, 0, 0, 'h', 'i'})));
  EXPECT_FALSE(rc::take_utf8(b({1, 0, 0, 0, 0xFF})));
  // The length is 0xFFFFFFFF; adding the 4 prefix bytes in 32 bits would wrap to 3 and seem to
  // fit.
  EXPECT_FALSE(rc::take_utf8(b({0xFF, 0xFF, 0xFF, 0xFF, 'x'})));
}

TEST(Frame, Table) {
  TovuHeader h;
  h.title = "";
  Bytes body = b({'b', 'o', 'd', 'y'});
  Bytes framed = tovustore::frame_record(h, body);
  // The first four bytes are the header length, low byte first: 5 for tag 1 plus its four-byte
  // zero length. The body follows with no length of its own.
  EXPECT_EQ(framed, b({5, 0, 0, 0, 1, 0, 0, 0, 0, 'b', 'o', 'd', 'y'}));
  auto back = tovustore::unframe_record(framed);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->second, body);
  EXPECT_EQ(back->first.flags, 0x0001);

  EXPECT_FALSE(tovustore::unframe_record(b({1, 0, 0})));                    // 3 bytes
  EXPECT_FALSE(tovustore::unframe_record(b({6, 0, 0, 0, 1, 0, 0, 0, 0})));  // H past end
  EXPECT_FALSE(tovustore::unframe_record(b({1, 0, 0, 0, 13})));             // bad header
  auto empty = tovustore::unframe_record(b({5, 0, 0, 0, 1, 0, 0, 0, 0}));   // exactly 4 + H
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->second.empty());
  // Header length 0 is valid and gives a default header with an empty body.
  auto bare = tovustore::unframe_record(b({0, 0, 0, 0}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->first, TovuHeader{});
}

// Framing in the body's own buffer gives the same bytes as framing a copy,
// whether the buffer has room for the head or must be replaced, and keeps
// the buffer when it has room.
TEST(Frame, InPlaceEqualsCopy) {
  struct Case {
    const char* name;
    std::size_t body_len;
    std::size_t spare;
    std::string title;
    bool same_buffer;
  };
  // With the title "subject" the head takes 47 bytes: 4 for the length, 12 for the title, 13 for
  // the type, and 9 each for size and stamp. The 400-character title brings it to 440.
  const Case cases[] = {
      {"empty body, room", 0, tovustore::kFrameHeadRoom, "t", true},
      {"small body, room", 40, tovustore::kFrameHeadRoom, "subject", true},
      {"large body, room", 20000, tovustore::kFrameHeadRoom, "subject", true},
      {"no spare capacity", 20000, 0, "subject", false},
      {"title longer than the room", 300, tovustore::kFrameHeadRoom, std::string(400, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TovuHeader h;
    h.title = c.title;
    h.doc_type = "mail-msg";
    h.size_bytes = 77;
    h.stamp = 123456789;
    const Bytes body = pattern(c.body_len, 3);
    Bytes given;
    // Reserving before the assign fixes the capacity, so filling the vector does not move it and
    // the address taken next stays that of the buffer handed over.
    given.reserve(c.body_len + c.spare);
    given.assign(body.begin(), body.end());
    const std::uint8_t* buffer = given.data();
    Bytes framed = tovustore::frame_record(h, std::move(given));
    // The view selects the copying form, whose result is the reference for the in-place one.
    EXPECT_EQ(framed, tovustore::frame_record(h, tovustore::ByteView(body)));
    if (c.body_len > 0) {
      EXPECT_EQ(framed.data() == buffer, c.same_buffer);
    }
    auto back = tovustore::unframe_record(framed);
    ASSERT_TRUE(back);
    // Fields are compared one by one because the decoded header carries derived flags that h never
    // had set.
    EXPECT_EQ(back->first.title, h.title);
    EXPECT_EQ(back->first.stamp, h.stamp);
    EXPECT_EQ(back->second, body);
  }
}
