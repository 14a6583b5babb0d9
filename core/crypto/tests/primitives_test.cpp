// Known-answer tests from the standards that define each primitive.
#include <gtest/gtest.h>

#include "core/crypto/aead.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/hash.h"
#include "core/crypto/random.h"
#include "core/crypto/x25519.h"

using namespace core::crypto;

namespace {
// Both helpers take the decoded value without looking at ok(), so they are for well-formed
// literals only; the fixed-size one also needs exactly N bytes.
Bytes H(const char* hex) { return *hex_decode(hex); }
template <std::size_t N>
std::array<std::uint8_t, N> A(const char* hex) { return *hex_decode_fixed<N>(hex); }
// n counts bytes, not digits: "0b" repeated 22 times is 44 digits, or 22 bytes.
std::string repeat_hex(const char* byte, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += byte;
  return s;
}
}  // namespace

TEST(Hash, KnownAnswers) {
  // The published digests are of three bytes, so the literal's closing zero must not be part of
  // the view.
  auto abc = as_bytes("abc");
  EXPECT_EQ(hex_encode(sha1(abc)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256_hex(abc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(sha512(abc)),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(Hmac, Rfc4231) {
  EXPECT_EQ(hex_encode(hmac_sha256(as_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // The parentheses matter: this is twenty bytes of 0x0b, while braces would make a vector of the
  // two bytes 20 and 0x0b.
  Bytes key(20, 0x0b);
  EXPECT_EQ(hex_encode(hmac_sha256(key, as_bytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
}

// The inputs are hex text, and len is the wanted output in bytes. prk is the expected result of
// the extract step and okm that of the whole derivation, so a failure shows which half went wrong.
struct HkdfCase {
  std::string ikm, salt, info;
  std::size_t len;
  const char* prk;
  const char* okm;
};

TEST(Hkdf, Rfc5869) {
  const HkdfCase cases[] = {
      {repeat_hex("0b", 22), "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
       "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5",
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {repeat_hex("0b", 22), "", "", 42,
       "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    Bytes ikm = H(c.ikm.c_str()), salt = H(c.salt.c_str()), info = H(c.info.c_str());
    // hkdf_extract takes the salt first, but hkdf_sha256 takes the key material first. Both are
    // plain bytes, so a swap would compile and show up only as a wrong value.
    EXPECT_EQ(hex_encode(hkdf_extract(salt, ikm)), c.prk);
    // 42 bytes need two rounds of 32-byte HMAC output, with the second cut to 10 bytes.
    auto okm = hkdf_sha256(ikm, salt, info, c.len);
    ASSERT_TRUE(okm.ok());
    EXPECT_EQ(hex_encode(*okm), c.okm);
  }
  // HKDF numbers its output blocks with one byte starting at 1, so 255 blocks of 32 bytes (8160)
  // is the limit, and one byte more must fail.
  EXPECT_FALSE(hkdf_sha256(Bytes{1}, {}, {}, 255 * 32 + 1).ok());
}

// gcm chooses AES-256-GCM or ChaCha20-Poly1305. cipher_tag is the ciphertext with the 16-byte tag
// straight after it, so 60 bytes of plain text give 76 here.
struct AeadCase {
  bool gcm;
  const char *key, *nonce, *aad, *plain, *cipher_tag;
};

TEST(Aead, KnownAnswers) {
  const AeadCase cases[] = {
      // The published AES-GCM test cases 13, 14 and 16 (AES-256).
      {true, "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {true, "0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {true, "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
       "76fc6ece0f4e1768cddf8853bb2d551b"},
      // RFC 8439 section 2.8.2.
      {false, "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
       "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7",
       "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a204966204920636f756c64206f6666657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73637265656e20776f756c642062652069742e",
       "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
       "1ae10b594f09e26a7e902ecbd0600691"},
  };
  for (const auto& c : cases) {
    // The two algorithms' functions have the same signature, so one loop body can run every case
    // through the chosen pair.
    auto seal = c.gcm ? aes256gcm_seal : chacha20poly1305_seal;
    auto open = c.gcm ? aes256gcm_open : chacha20poly1305_open;
    Bytes key = H(c.key), nonce = H(c.nonce), aad = H(c.aad), plain = H(c.plain);
    auto sealed = seal(key, nonce, aad, plain);
    ASSERT_TRUE(sealed.ok()) << sealed.error();
    EXPECT_EQ(hex_encode(*sealed), c.cipher_tag);
    if (c.gcm) {  // the same bytes sealed into a caller's buffer
      Bytes into(plain.size() + kAeadTagLen);
      ASSERT_TRUE(aes256gcm_seal_into(key, nonce, aad, plain, into).ok());
      EXPECT_EQ(into, *sealed);
      // The output needs room for the tag as well as the text; a buffer one byte short is refused.
      Bytes short_by_one(plain.size() + kAeadTagLen - 1);
      EXPECT_FALSE(aes256gcm_seal_into(key, nonce, aad, plain, short_by_one).ok());
    }
    auto opened = open(key, nonce, aad, *sealed);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, plain);
    // Any flipped bit (ciphertext, tag or additional data) is refused.
    for (std::size_t i = 0; i < sealed->size(); i += 7) {
      Bytes bad = *sealed;
      bad[i] ^= 1;
      auto r = open(key, nonce, aad, bad);
      ASSERT_FALSE(r.ok());
      // The message is the same wherever the flip was, so it does not tell the caller which part
      // failed.
      EXPECT_EQ(r.error(), "authentication failed");
    }
    Bytes aad2 = aad;
    // Both algorithms pad additional data with zeros to 16 bytes before authenticating it, so an
    // added zero byte could go unnoticed if the length were not authenticated too.
    aad2.push_back(0);
    EXPECT_FALSE(open(key, nonce, aad2, *sealed).ok());
    // Fifteen bytes cannot even hold a tag, so this must fail before any split into ciphertext and
    // tag.
    EXPECT_FALSE(open(key, nonce, aad, Bytes(15)).ok());
  }
  // The key must be 32 bytes and the nonce 12; other lengths are refused, neither padded nor cut.
  EXPECT_FALSE(aes256gcm_seal(Bytes(31), Bytes(12), {}, {}).ok());
  EXPECT_FALSE(aes256gcm_seal(Bytes(32), Bytes(8), {}, {}).ok());
}

TEST(X25519, Rfc7748) {
  Key32 a = A<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key32 b = A<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto ap = x25519_public_from_secret(a), bp = x25519_public_from_secret(b);
  EXPECT_EQ(hex_encode(*ap), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(*bp), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own secret with the other's public key, and both must reach the one
  // published value.
  EXPECT_EQ(hex_encode(*x25519(a, *bp)), shared);
  EXPECT_EQ(hex_encode(*x25519(b, *ap)), shared);
  // Low-order points give an all-zero secret and are refused.
  for (const char* low : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    // X25519 clears the low three bits of the secret, making it a multiple of 8. These points have
    // orders that divide 8, so the product is the neutral element whichever secret is used.
    EXPECT_FALSE(x25519(a, A<32>(low)).ok()) << low;
  }
  auto p1 = x25519_generate(), p2 = x25519_generate();
  // Both results are checked before they are dereferenced below; ASSERT leaves the test if either
  // failed.
  ASSERT_TRUE(p1.ok() && p2.ok());
  EXPECT_EQ(*x25519(p1->secret, p2->public_key), *x25519(p2->secret, p1->public_key));
}

// All fields are hex. seed is the 32-byte secret from which the key pair is derived, and sig is
// the 64 bytes of R followed by S.
struct Ed25519Case {
  const char *seed, *pub, *msg, *sig;
};

TEST(Ed25519, Rfc8032) {
  const Ed25519Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    auto key = ed25519_from_seed(H(c.seed));
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(hex_encode(key->public_key), c.pub);
    Bytes msg = H(c.msg);
    auto sig = ed25519_sign(*key, msg);
    ASSERT_TRUE(sig.ok());
    // Ed25519 takes its nonce from the key and the message, not from random bytes, so the
    // signature can be compared byte for byte.
    EXPECT_EQ(hex_encode(*sig), c.sig);
    EXPECT_TRUE(ed25519_verify(key->public_key, msg, *sig));
    EXPECT_TRUE(ed25519_verify_strict(key->public_key, msg, *sig));
    EXPECT_TRUE(ed25519_check_point(key->public_key).ok());
    EXPECT_TRUE(ed25519_check_signature(*sig).ok());
    Signature64 bad = *sig;
    // Byte 5 is in the R half; S stays in range, so the refusal comes from the point or the
    // equation and not from the range check on S.
    bad[5] ^= 0x10;
    EXPECT_FALSE(ed25519_verify(key->public_key, msg, bad));
    EXPECT_FALSE(ed25519_verify_strict(key->public_key, msg, bad));
    Bytes msg2 = msg;
    msg2.push_back(1);
    EXPECT_FALSE(ed25519_verify(key->public_key, msg2, *sig));
  }
  EXPECT_FALSE(ed25519_from_seed(Bytes(31)).ok());
}

TEST(Ed25519, StrictRefusesWhatOrdinaryAccepts) {
  // The neutral point as key and R with S = 0 satisfies the ordinary
  // equation for every message; the strict check refuses small-order points.
  Key32 neutral = A<32>("0100000000000000000000000000000000000000000000000000000000000000");
  Signature64 sig{};
  // R becomes the encoding of y = 1, the same point as the key, and S stays 0. The equation S·B =
  // R + k·A then has the neutral point on both sides whatever k the message hashes to.
  sig[0] = 1;
  auto msg = as_bytes("anything");
  EXPECT_TRUE(ed25519_verify(neutral, msg, sig));
  EXPECT_FALSE(ed25519_verify_strict(neutral, msg, sig));
}

TEST(Ed25519, SignatureScalarMustBeCanonical) {
  auto key = *ed25519_from_seed(Bytes(32, 7));
  auto msg = as_bytes("m");
  auto sig = *ed25519_sign(key, msg);
  // S + L encodes the same scalar but is refused by every check.
  const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                  0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                  0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Only the second half, S, is changed below; R stays as signed. Adding L does not alter S·B,
  // because L·B is the neutral point, so the equation alone would still hold and the check that S
  // is below L has to refuse it.
  Signature64 big = sig;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Both numbers are little-endian, so the sum starts at the lowest byte: 0x20 + 0xed is 0x10d,
    // which stores 0x0d and carries 1. S and L are both below 2^253, so nothing is carried out of
    // the last byte.
    unsigned v = big[32 + i] + order[i] + carry;
    big[32 + i] = static_cast<std::uint8_t>(v);
    carry = v >> 8;
  }
  EXPECT_FALSE(ed25519_check_signature(big).ok());
  EXPECT_FALSE(ed25519_verify(key.public_key, msg, big));
  EXPECT_FALSE(ed25519_verify_strict(key.public_key, msg, big));
}

TEST(Ed25519, PointDecoding) {
  // An encoding is y in 255 little-endian bits with the sign of x in the top bit. The check is
  // about decoding, not order: the neutral point and y = -1 have small order and still count as
  // valid. y = p is refused because it is a second spelling of 0, and "-0" because x is 0 at y = 1
  // and has no negative.
  struct Case {
    const char* hex;
    bool valid;
  } cases[] = {
      {"0100000000000000000000000000000000000000000000000000000000000000", true},   // neutral
      {"5866666666666666666666666666666666666666666666666666666666666666", true},   // base point
      {"0200000000000000000000000000000000000000000000000000000000000000", false},  // no root
      {"ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},   // y = -1
      {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},  // y = p
      {"0100000000000000000000000000000000000000000000000000000000000080", false},  // -0
  };
  for (const auto& c : cases)
    EXPECT_EQ(ed25519_check_point(A<32>(c.hex)).ok(), c.valid) << c.hex;
}

TEST(Ed25519, ConversionToX25519) {
  // The converted pair must agree: the X25519 public key of the converted
  // secret equals the converted public key, and two converted keys meet.
  auto alice = *ed25519_from_seed(H("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  // One key is fixed and the other is new on each run, so the agreement below does not depend on
  // one chosen pair.
  auto bob = *ed25519_generate();
  Key32 a_sec = ed25519_seed_to_x25519(alice.seed), b_sec = ed25519_seed_to_x25519(bob.seed);
  auto a_pub = ed25519_public_to_x25519(alice.public_key);
  auto b_pub = ed25519_public_to_x25519(bob.public_key);
  ASSERT_TRUE(a_pub.ok() && b_pub.ok());
  // The secret is converted from the seed and the public key from the point, two separate routes,
  // so this equality is what ties them together.
  EXPECT_EQ(*x25519_public_from_secret(a_sec), *a_pub);
  EXPECT_EQ(*x25519(a_sec, *b_pub), *x25519(b_sec, *a_pub));
  // No curve point has y = 2, so the conversion must decode the point and not just map y to the
  // other curve.
  EXPECT_FALSE(ed25519_public_to_x25519(
                   A<32>("0200000000000000000000000000000000000000000000000000000000000000"))
                   .ok());
}

TEST(Random, DrawsDistinctBytes) {
  auto a = random_bytes(32), b = random_bytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  // Two honest 32-byte draws are equal with a chance of 1 in 2^256, so a failure means a broken
  // source and not bad luck.
  EXPECT_NE(*a, *b);
  // Asking for no bytes is a success with an empty result, not an error.
  EXPECT_TRUE(random_bytes(0)->empty());
}
