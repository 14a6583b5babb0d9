/*
 * Checks the frame layout, the cells sealed inside frames and the exchange of one op, all in
 * memory. Frames are built with frame(), altered byte by byte and read back through BytesReader,
 * whose count shows how far read_frame went. Cell tests seal with one half of pair_keys and open
 * with the other. An opening side remembers the last seq it accepted, so cells meant to succeed on
 * the same Secured need rising numbers.
 */
#include <gtest/gtest.h>

#include <deque>

#include "transport/secured.h"

using namespace transport;
using core::crypto::as_bytes;

namespace {

// A reader over fixed bytes that hands them out in small pieces and counts
// what was consumed.
class BytesReader : public Reader {
 public:
  // With pieces of 7, a 19-byte header needs at least three reads, so a caller that took one short
  // read for the whole header would fail here.
  explicit BytesReader(Bytes b, std::size_t piece = 7) : data_(std::move(b)), piece_(piece) {}
  core::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    // Once the data is used up this gives 0, which the frame reader reports as the stream ending
    // early.
    std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  std::size_t consumed() const { return pos_; }

 private:
  Bytes data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

class BytesWriter : public Writer {
 public:
  core::Status write_all(ByteView d) override {
    out.insert(out.end(), d.begin(), d.end());
    return core::ok();
  }
  Bytes out;
};

// The two settings mirror each other: unflipped seals with bytes 0 to 31 and opens with 100 to
// 131, flipped does the reverse. What one side seals, the other can open.
Secured pair_keys(bool flip) {
  Secured s;
  for (int i = 0; i < 32; ++i) {
    s.seal_key[i] = static_cast<std::uint8_t>(flip ? 100 + i : i);
    s.open_key[i] = static_cast<std::uint8_t>(flip ? i : 100 + i);
  }
  return s;
}

// Opens a cell the way a receiver does. The authenticated header is rebuilt from the kind and seq
// with an empty payload, so its reserved and length bytes are zero whatever arrived on the wire.
core::Result<std::string> open_frame(const Secured& k, const Bytes& f) {
  BytesReader r(f);
  auto fr = read_frame(r);
  if (!fr) return fr.take_error();
  return k.open(fr->seq, frame(kKindCell, fr->seq, {}), fr->payload);
}

}  // namespace

TEST(Frame, LayoutIsBigEndian) {
  Bytes f = frame(3, 0x0102030405060708ull, Bytes{0xaa, 0xbb});
  // Four bytes of magic, the kind, four reserved zeros, the seq in eight bytes and the payload
  // length in two: 19 bytes before the payload.
  Bytes want = {'T', 'T', 'P', '0', 3, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 2, 0xaa, 0xbb};
  EXPECT_EQ(f, want);
  BytesReader r(f);
  auto got = read_frame(r);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->kind, 3);
  EXPECT_EQ(got->seq, 0x0102030405060708ull);
  EXPECT_EQ(got->payload, (Bytes{0xaa, 0xbb}));
}

TEST(Frame, ReadFailures) {
  struct Case {
    Bytes stream;
    std::string error;      // empty: succeeds
    std::size_t consumed;   // bytes read
  };
  Bytes good = frame(4, 0, {});
  Bytes bad_magic = good;
  bad_magic[3] = '1';
  // Padded to 40 bytes so the consumed count means something: the reader must stop after the 19
  // header bytes, not drain the stream.
  bad_magic.resize(40, 0);
  Bytes short_payload = frame(1, 0, Bytes(10, 1));
  // The header still announces 10 bytes but 9 follow, so all 28 bytes are consumed before the
  // failure.
  short_payload.resize(short_payload.size() - 1);
  Bytes reserved = frame(2, 9, Bytes{1});
  reserved[5] = 0xff;
  const Case cases[] = {
      {good, "", 19},
      {bad_magic, "peer did not start with TTP0", 19},
      {Bytes(good.begin(), good.begin() + 10), "reading: the stream ended early", 10},
      {short_payload, "reading: the stream ended early", short_payload.size()},
      {reserved, "", reserved.size()},
  };
  for (const auto& c : cases) {
    BytesReader r(c.stream);
    auto f = read_frame(r);
    if (c.error.empty()) {
      EXPECT_TRUE(f.ok()) << f.error();
    } else {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error(), c.error);
    }
    // Checked on success as well: reading past a frame's end would swallow the start of the next
    // one on the same stream.
    EXPECT_EQ(r.consumed(), c.consumed);
  }
}

TEST(Frame, HeaderBoundsEveryAllocation) {
  // A header announcing 65535 bytes followed by nothing fails without
  // holding more than what arrived.
  Bytes h = frame(3, 1, {});
  // Bytes 17 and 18 hold the big-endian payload length, so 0xff in both announces 65535.
  h[17] = 0xff;
  h[18] = 0xff;
  BytesReader r(h);
  auto f = read_frame(r);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "reading: the stream ended early");
}

// An op of 1022 bytes is the largest that fits. An empty op can be sealed, but the receiver
// refuses it.
TEST(Cell, SealAndOpenEdges) {
  Secured client = pair_keys(false), server = pair_keys(true);
  struct Case {
    std::size_t len;
    std::string seal_error, open_error;
  } cases[] = {
      {1, "", ""},
      {1022, "", ""},
      {1023, "op too large for one cell", ""},
      {0, "", "cell length out of range"},
  };
  std::uint64_t seq = 1;
  for (const auto& c : cases) {
    std::string op(c.len, 'x');
    auto cell = client.seal(seq, as_bytes(op));
    if (!c.seal_error.empty()) {
      ASSERT_FALSE(cell.ok());
      EXPECT_EQ(cell.error(), c.seal_error);
      // No cell was made, so the seq is not used up.
      continue;
    }
    ASSERT_TRUE(cell.ok());
    // The size is the same for 1 byte and for 1022: a 19-byte header and a 1040-byte payload. The
    // length of the op does not show on the wire.
    EXPECT_EQ(cell->size(), 1059u);
    auto opened = open_frame(server, *cell);
    if (c.open_error.empty()) {
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_EQ(*opened, op);
    } else {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error(), c.open_error);
    }
    ++seq;
  }
}

TEST(Cell, OpenRefusals) {
  Secured client = pair_keys(false), server = pair_keys(true);
  auto cell = *client.seal(5, as_bytes("{\"op\":1}"));
  ByteView payload = ByteView(cell).subspan(19);
  Bytes aad5 = frame(3, 5, {});
  struct Case {
    std::string name;
    core::Result<std::string> got;
    std::string want;
  };
  Bytes longer(payload.begin(), payload.end());
  longer.push_back(0);
  // Changing the seq also changes the rebuilt header, so the payload no longer authenticates. The
  // last case fails because a side's sealing key differs from its opening key.
  Case cases[] = {
      {"short", server.open(5, aad5, payload.first(1039)), "cell size 1039 (want 1040)"},
      {"long", server.open(5, aad5, longer), "cell size 1041 (want 1040)"},
      {"other seq", server.open(6, frame(3, 6, {}), payload),
       "the cell did not authenticate (tampered or wrong key)"},
      {"own key", client.open(5, aad5, payload),
       "the cell did not authenticate (tampered or wrong key)"},
  };
  for (auto& c : cases) {
    ASSERT_FALSE(c.got.ok()) << c.name;
    EXPECT_EQ(c.got.error(), c.want) << c.name;
  }
  Bytes tampered = cell;
  tampered[19 + 100] ^= 1;
  EXPECT_EQ(open_frame(server, tampered).error(),
            "the cell did not authenticate (tampered or wrong key)");
  // The reserved and length fields are not authenticated: a cell with a
  // non-zero reserved field opens.
  Bytes reserved = cell;
  reserved[6] = 9;
  // Seq 5 still opens after the refused attempts at it above, so a failed open does not use up the
  // number.
  EXPECT_EQ(*open_frame(server, reserved), "{\"op\":1}");
}

TEST(Cell, ReplayInsideASessionIsRefused) {
  Secured client = pair_keys(false), server = pair_keys(true);
  auto c1 = *client.seal(1, as_bytes("a"));
  auto c2 = *client.seal(2, as_bytes("b"));
  auto c7 = *client.seal(7, as_bytes("c"));
  EXPECT_EQ(*open_frame(server, c1), "a");
  EXPECT_EQ(*open_frame(server, c2), "b");
  auto again = open_frame(server, c2);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(),
            "cell seq 2 is not above the last accepted seq 2 (replayed or out of order)");
  EXPECT_EQ(*open_frame(server, c7), "c");  // gaps are fine
  // Accepting seq 7 puts everything up to 7 behind the window, so an old cell stays refused.
  EXPECT_FALSE(open_frame(server, c1).ok());
  // A forged cell with a high seq does not move the window.
  Bytes forged = *pair_keys(true).seal(100, as_bytes("x"));
  EXPECT_FALSE(open_frame(server, forged).ok());
  EXPECT_EQ(*open_frame(server, *client.seal(8, as_bytes("d"))), "d");
}

TEST(Cell, Utf8) {
  struct Case {
    Bytes text;
    bool ok;
  } cases[] = {
      {{'{', '}'}, true},
      {{0xc3, 0xa9}, true},                 // é
      {{0xf0, 0x9f, 0x98, 0x80}, true},     // emoji
      {{0xc3}, false},                      // cut short
      {{0xc0, 0xaf}, false},                // overlong
      {{0xed, 0xa0, 0x80}, false},          // surrogate
      {{0xf4, 0x90, 0x80, 0x80}, false},    // past U+10FFFF
      {{0xff}, false},
  };
  Secured client = pair_keys(false), server = pair_keys(true);
  std::uint64_t seq = 1;
  for (const auto& c : cases) {
    // Sealing takes any bytes; the text check happens on opening. The seq rises each time so that
    // a refusal comes from the text and not from the replay window.
    auto opened = open_frame(server, *client.seal(seq++, c.text));
    EXPECT_EQ(opened.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(opened.error().rfind("cell not utf8: ", 0), 0u) << opened.error();
    }
  }
}

TEST(Cell, SendOneOpNeedsACellAnswer) {
  Secured client = pair_keys(false), server = pair_keys(true);
  struct Case {
    Bytes answer;
    std::string want;  // answer text, or error
    bool ok;
  } cases[] = {
      {*server.seal(9, as_bytes("{\"ok\":true}")), "{\"ok\":true}", true},
      {frame(kKindEnd, 0, {}), "peer answered with a non-cell frame", false},
  };
  for (const auto& c : cases) {
    BytesReader r(c.answer);
    BytesWriter w;
    Secured fresh = client;
    // Copies of a Secured share the window through a pointer, so each case gets its own and cannot
    // be affected by a seq accepted earlier.
    fresh.window = std::make_shared<ReplayWindow>();
    auto got = send_one_op(r, w, fresh, 1, as_bytes("{\"op\":\"ping\"}"));
    EXPECT_EQ(got.ok(), c.ok);
    EXPECT_EQ(got.ok() ? *got : got.error(), c.want);
    // The request goes out as one full cell even when the answer is then refused.
    EXPECT_EQ(w.out.size(), 1059u);
  }
}
