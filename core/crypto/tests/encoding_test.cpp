/*
 * Pins down which text the hex and Base64 decoders take and refuse, and checks ct_equal on equal,
 * differing and unequal-length input. Accepted Base64 is encoded again and must give back the same
 * text, so one value cannot have two accepted spellings.
 */
#include <gtest/gtest.h>

#include "core/crypto/bytes.h"

using namespace core::crypto;

TEST(Hex, RoundTripAndErrors) {
  Bytes b = {0x00, 0x7f, 0x80, 0xff, 0x0a};
  EXPECT_EQ(hex_encode(b), "007f80ff0a");
  // Decoding takes either letter case, though encoding gives lower case.
  EXPECT_EQ(*hex_decode("007F80ff0A"), b);
  EXPECT_FALSE(hex_decode("abc").ok());
  EXPECT_FALSE(hex_decode("zz").ok());
  // Five bytes do not fit a fixed size of four; the extra byte is an error and is not cut off.
  EXPECT_FALSE(hex_decode_fixed<4>("00112233aa").ok());
  EXPECT_TRUE(hex_decode_fixed<2>("0011").ok());
}

struct B64Case {
  const char* text;
  const char* decoded;  // nullptr: must be refused
};

TEST(Base64, StrictDecoding) {
  const B64Case cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"},
      {"Zm9vYmE=", "fooba"},
      {"Zm9vYmFy", "foobar"},
      {"Zm9", nullptr},        // no padding
      {"Zg", nullptr},         // padding left out
      {"Zh==", nullptr},       // unused bits set
      {"Zm9=", nullptr},       // unused bits set
      {"Zg=a", nullptr},       // padding in the middle
      {"Z===", nullptr},       // too much padding
      {"Zg==Zg==", nullptr},   // padding before the end
      {"Zm9v\n", nullptr},     // white space
      {"Zm-v", nullptr},       // URL alphabet
      {"Zm_v", nullptr},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    if (c.decoded == nullptr) {
      EXPECT_FALSE(r.ok()) << c.text;
    } else {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error();
      EXPECT_EQ(std::string(r->begin(), r->end()), c.decoded) << c.text;
      // Z is 25 and h is 33 (100001), so "Zh==" holds the bits of "f" plus a stray 1, while "Zg=="
      // (g is 32) leaves them zero.
      EXPECT_EQ(base64_encode(*r), c.text);
    }
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
  // The lengths 0, 37, 74 up to 222 leave 0, 1 and 2 over when divided by 3, so each form of
  // padding is met.
  for (std::size_t n = 0; n < all.size(); n += 37) {
    Bytes part(all.begin(), all.begin() + n);
    EXPECT_EQ(*base64_decode(base64_encode(part)), part);
  }
}

TEST(ConstantTime, Compare) {
  Bytes a = {1, 2, 3}, b = {1, 2, 3}, c = {1, 2, 4}, d = {1, 2};
  EXPECT_TRUE(ct_equal(a, b));
  EXPECT_FALSE(ct_equal(a, c));
  EXPECT_FALSE(ct_equal(a, d));
  EXPECT_TRUE(ct_equal(Bytes{}, Bytes{}));
}
