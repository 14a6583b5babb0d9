#include "atrest/seal.h"

#include <gtest/gtest.h>

#include "core/crypto/bytes.h"

namespace {

atrest::Key test_key(std::uint8_t fill) {
  atrest::Key k{};
  k.fill(fill);
  return k;
}

TEST(KeyFromIdentity, IsHkdfSha256OfTheSeedWithTheRecordLabel) {
  // Worked out independently (RFC 5869, zero salt, info = record label).
  std::array<std::uint8_t, 32> seed{};
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(i);
  auto ident = core::crypto::ed25519_from_seed(seed);
  ASSERT_TRUE(ident.ok());
  auto key = atrest::key_from_identity(*ident);
  EXPECT_EQ(core::crypto::hex_encode(key),
            "56093c6c9f67f120908fee55a6dbd4b4649ca117027a35c00133c6b30bfdb78c");
  EXPECT_EQ(key, atrest::key_from_seed(seed));
}

TEST(Labels, AreTwentyThreeDistinctAsciiBytes) {
  EXPECT_EQ(atrest::kRecordLabel.size(), 23u);
  EXPECT_EQ(atrest::kSidecarLabel.size(), 23u);
  EXPECT_NE(atrest::kRecordLabel, atrest::kSidecarLabel);
}

TEST(Seal, FormAndFreshNonces) {
  auto key = test_key(7);
  for (std::string body : {std::string(), std::string("{\"a\":1}"), std::string(5000, 'z')}) {
    auto a = atrest::seal_with(key, atrest::kRecordLabel, atrest::view(body));
    auto b = atrest::seal_with(key, atrest::kRecordLabel, atrest::view(body));
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), body.size() + 32);
    EXPECT_EQ(atrest::to_string(atrest::ByteView(*a).first(4)), "TXR1");
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(atrest::looks_sealed(*a));
    for (const auto* s : {&*a, &*b}) {
      auto opened = atrest::open_with(key, atrest::kRecordLabel, *s);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(atrest::to_string(*opened), body);
    }
  }
}

TEST(Seal, RefusalsToOpen) {
  auto key = test_key(1);
  auto body = atrest::view("peers and groups");
  auto record = *atrest::seal_with(key, atrest::kRecordLabel, body);
  auto side = *atrest::seal_sidecar(key, body);
  auto flipped = side;
  flipped[20] ^= 0x01;
  auto short_marker = atrest::Bytes{'T', 'X', 'R', '1'};
  short_marker.resize(31, 0);

  struct Case {
    const char* name;
    atrest::Bytes bytes;
    atrest::Key key;
  };
  const Case cases[] = {
      {"record body as side file", record, key},
      {"wrong key", side, test_key(2)},
      {"altered byte", flipped, key},
      {"plain json", atrest::Bytes{'{', '}'}, key},
      {"31 bytes with marker", short_marker, key},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_FALSE(atrest::open_sidecar(tc.key, tc.bytes).has_value());
  }
  EXPECT_FALSE(atrest::open_with(key, atrest::kRecordLabel, side).has_value());
  EXPECT_TRUE(atrest::open_sidecar(key, side).has_value());
  EXPECT_FALSE(atrest::looks_sealed(short_marker));
}

}  // namespace
