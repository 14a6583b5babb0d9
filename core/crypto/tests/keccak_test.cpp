// Our Keccak against OpenSSL's SHA-3 and SHAKE, over lengths that cross
// block boundaries, and with squeezes split into uneven pieces.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/crypto/keccak.h"

using namespace core::crypto;

namespace {
// For a fixed-length digest OpenSSL writes that digest's own length whatever out_len says, so
// out_len must be at least that large. For an XOF, out_len decides how much is squeezed.
Bytes openssl_digest(const EVP_MD* md, const Bytes& in, std::size_t out_len) {
  Bytes out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  if (EVP_MD_flags(md) & EVP_MD_FLAG_XOF) {
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
  } else {
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

Bytes pattern(std::size_t n) {
  Bytes b(n);
  // Since 131 is odd, the bytes (7, 138, 13, ...) repeat only after 256, so a block absorbed twice
  // or out of order changes the input seen.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return b;
}
}  // namespace

TEST(Keccak, KnownAnswers) {
  EXPECT_EQ(hex_encode(sha3_256({})), "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a");
  EXPECT_EQ(hex_encode(sha3_256(as_bytes("abc"))),
            "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532");
  Bytes out(32);
  // Nothing is absorbed before the squeeze, so this is the SHAKE128 output for the empty message.
  Sponge s = shake128();
  s.squeeze(out);
  EXPECT_EQ(hex_encode(out), "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26");
}

TEST(Keccak, MatchesOpenSsl) {
  // The block sizes are 72 bytes for SHA3-512, 136 for SHA3-256 and SHAKE256, and 168 for
  // SHAKE128. Each is tried at one below, exact and one above, where padding moves into a new
  // block.
  for (std::size_t n : {0, 1, 71, 72, 73, 135, 136, 137, 167, 168, 169, 500, 1184, 2000}) {
    Bytes in = pattern(n);
    auto h256 = sha3_256(in);
    Bytes ours256(h256.begin(), h256.end());
    EXPECT_EQ(ours256, openssl_digest(EVP_sha3_256(), in, 32)) << n;
    auto o512 = sha3_512(in);
    EXPECT_EQ(Bytes(o512.begin(), o512.end()), openssl_digest(EVP_sha3_512(), in, 64)) << n;
    // 700 bytes is more than five SHAKE256 blocks (680), so the output needs a sixth.
    Bytes o(700);
    shake256(in, o);
    EXPECT_EQ(o, openssl_digest(EVP_shake256(), in, 700)) << n;

    // Absorb in two pieces; squeeze in uneven pieces.
    Sponge x = shake128();
    x.absorb(ByteView(in).first(n / 3));
    x.absorb(ByteView(in).subspan(n / 3));
    Bytes got;
    // The running totals are 1, 6, 173, 341, 641 and 644, so pieces straddle the block ends at
    // 168, 336 and 504, and the position inside a block must survive from one call to the next.
    for (std::size_t piece : {1, 5, 167, 168, 300, 3}) {
      Bytes part(piece);
      x.squeeze(part);
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, openssl_digest(EVP_shake128(), in, got.size())) << n;

    Sponge y = shake128();
    y.absorb(in);
    Bytes blocks(3 * 168);
    y.squeeze_blocks(blocks.data(), 3);
    EXPECT_EQ(blocks, openssl_digest(EVP_shake128(), in, blocks.size())) << n;
  }
}

// Four permutations side by side give what four single ones give, for
// states that differ in every lane, through several rounds of both.
TEST(Keccak, FourAtOnceMatchOneAtATime) {
  std::uint64_t four[25][4];
  std::uint64_t one[4][25];
  for (int l = 0; l < 25; ++l)
    for (int k = 0; k < 4; ++k) four[l][k] = one[k][l] = 0x9e3779b97f4a7c15ull * std::uint64_t(l * 4 + k + 1);
  // The states are not reset between steps, so each step permutes the previous output.
  for (int step = 0; step < 3; ++step) {
    keccak_f1600_x4(four);
    for (auto& s : one) keccak_f1600(s);
    for (int l = 0; l < 25; ++l)
      for (int k = 0; k < 4; ++k) ASSERT_EQ(four[l][k], one[k][l]) << "step " << step << " lane " << l << " state " << k;
  }
}
