/*
 * Tests ML-KEM-768 from the outside in: stored vectors fix the exact bytes of key generation,
 * encapsulation and decapsulation, random keys check that both sides agree, and malformed input
 * must be refused. A ciphertext of the right length that was changed is not an error:
 * decapsulation succeeds with a different secret. The last test compares the arithmetic helpers
 * with plain integer formulas over whole input ranges.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/crypto/mlkem.h"
#include "mlkem_poly.h"

using namespace core::crypto;

namespace {

// The path is relative, so the tests must run from the directory that holds testdata. If the file
// does not open, parse throws on the empty input.
nlohmann::json load_vectors() {
  std::ifstream in("testdata/mlkem768-vectors.json");
  return nlohmann::json::parse(in);
}

// A missing key throws from at(). Bad hex or a wrong length records a failure and returns zeros,
// so the calling test goes on.
template <std::size_t N>
std::array<std::uint8_t, N> A(const nlohmann::json& v, const char* key) {
  auto r = hex_decode_fixed<N>(v.at(key).get<std::string>());
  EXPECT_TRUE(r.ok()) << key;
  return r.ok() ? *r : std::array<std::uint8_t, N>{};
}

}  // namespace

// Vectors made by an independent implementation: every step must agree
// byte for byte, including the rejection secret of a tampered ciphertext.
TEST(Mlkem768, IndependentVectors) {
  auto doc = load_vectors();
  const auto& vectors = doc.at("vectors");
  // The exact count keeps a shortened file from passing with fewer vectors.
  ASSERT_EQ(vectors.size(), 8u);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    SCOPED_TRACE("vector " + std::to_string(i));
    const auto& v = vectors[i];
    auto kp = mlkem768_keygen_derand(A<32>(v, "d"), A<32>(v, "z"));
    EXPECT_EQ(kp.ek, (A<kMlkemEkLen>(v, "ek")));
    EXPECT_EQ(kp.dk, (A<kMlkemDkLen>(v, "dk")));
    EXPECT_TRUE(mlkem768_check_dk(kp.dk).ok());
    auto enc = mlkem768_encaps_derand(kp.ek, A<32>(v, "m"));
    ASSERT_TRUE(enc.ok()) << enc.error();
    EXPECT_EQ(enc->ct, (A<kMlkemCtLen>(v, "ct")));
    EXPECT_EQ(enc->shared, (A<32>(v, "ss")));
    auto ss = mlkem768_decaps(kp.dk, enc->ct);
    ASSERT_TRUE(ss.ok());
    EXPECT_EQ(*ss, (A<32>(v, "ss")));
    auto tampered = A<kMlkemCtLen>(v, "ct_tampered");
    auto rej = mlkem768_decaps(kp.dk, tampered);
    ASSERT_TRUE(rej.ok());
    EXPECT_EQ(*rej, (A<32>(v, "ss_tampered")));
  }
}

TEST(Mlkem768, RandomRoundTripsAndRejection) {
  for (int i = 0; i < 20; ++i) {
    auto kp = mlkem768_keygen();
    ASSERT_TRUE(kp.ok());
    auto enc = mlkem768_encaps(kp->ek);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(*mlkem768_decaps(kp->dk, enc->ct), enc->shared);
    MlkemCt bad = enc->ct;
    // The positions run from 0 to 1007; the last lies past byte 960, in the ciphertext's second
    // part, and the others in the first.
    bad[static_cast<std::size_t>(i * 53) % bad.size()] ^= 0x40;
    EXPECT_NE(*mlkem768_decaps(kp->dk, bad), enc->shared);
  }
}

TEST(Mlkem768, InputChecks) {
  auto kp = mlkem768_keygen_derand(Key32{}, Key32{});
  EXPECT_TRUE(mlkem768_check_ek(kp.ek).ok());
  EXPECT_FALSE(mlkem768_check_ek(ByteView(kp.ek).first(1183)).ok());
  EXPECT_FALSE(mlkem768_encaps(Bytes(1185)).ok());
  // A coefficient of q or above (here 0xfff in the first slot) fails the
  // modulus check; rho (the last 32 bytes) is not checked.
  MlkemEk bad = kp.ek;
  // Coefficients are packed as 12 bits, low bits first: the first is byte 0 plus the low half of
  // byte 1 times 256, here 4095, above 3328. The OR leaves the second coefficient's bits in the
  // upper half alone.
  bad[0] = 0xff;
  bad[1] |= 0x0f;
  auto r = mlkem768_encaps(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the encapsulation key holds a coefficient not below q");
  MlkemEk rho_changed = kp.ek;
  rho_changed[kMlkemEkLen - 1] ^= 0xff;
  EXPECT_TRUE(mlkem768_check_ek(rho_changed).ok());
  EXPECT_FALSE(mlkem768_decaps(kp.dk, Bytes(1087)).ok());
  MlkemDk dk = kp.dk;
  // The first 1152 bytes are the secret vector and the encapsulation key follows, so this flip
  // makes the embedded key disagree with the hash stored after it.
  dk[1152 + 5] ^= 1;
  EXPECT_FALSE(mlkem768_check_dk(dk).ok());
}

TEST(Mlkem768, FieldHelpers) {
  using namespace core::crypto::mlkem;
  for (std::uint32_t n = 0; n < (1u << 23); n += 1) ASSERT_EQ(div_q(n), n / 3329) << n;
  for (int d : {1, 4, 10}) {
    for (std::uint32_t x = 0; x < 3329; ++x) {
      // round(2^d x / q) mod 2^d, exactly as the standard rounds (half up).
      std::uint32_t want = static_cast<std::uint32_t>(((std::uint64_t{x} << (d + 1)) + 3329) / (2 * 3329)) &
                           ((1u << d) - 1);
      ASSERT_EQ(compress(static_cast<std::uint16_t>(x), d), want) << d << " " << x;
    }
  }
  // The counter is wider than 16 bits so that it can pass 32767 and end the loop.
  for (std::int32_t a = -32768; a < 32768; ++a) {
    std::int16_t r = barrett_reduce(static_cast<std::int16_t>(a));
    ASSERT_EQ(((r - a) % 3329 + 3329) % 3329, 0);
    // 1664 is (3329 - 1) / 2: the result is centred on zero, not in 0 to 3328.
    ASSERT_LE(std::abs(r), 1664);
  }
}
