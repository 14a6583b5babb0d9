/*
 * Exercises sealing to a public key and opening with the matching key pair: the round trip, the
 * randomness of each seal, and the exact error for each refusal. Identities come from fixed seeds,
 * so every run uses the same keys.
 */
#include "mailbox/envelope.h"

#include <gtest/gtest.h>

#include "core/crypto/ed25519.h"

namespace {

using core::crypto::as_bytes;
using core::crypto::Bytes;

core::crypto::Ed25519Key identity(std::uint8_t fill) {
  core::crypto::Key32 seed{};
  seed.fill(fill);
  return *core::crypto::ed25519_from_seed(seed);
}

TEST(Envelope, SealsToTheRecipientAndOpensWithItsSeed) {
  auto bob = identity(7);
  for (std::size_t len : {0u, 1u, 1022u, 40000u}) {
    Bytes plain(len, 0x5a);
    auto env = mailbox::seal_to(bob.public_key, plain);
    ASSERT_TRUE(env.ok()) << env.error();
    // The overhead is a constant 64 bytes: an empty plaintext gives 64, one of 1022 bytes gives
    // 1086.
    EXPECT_EQ(env->size(), 64 + len);
    EXPECT_EQ(std::string(env->begin(), env->begin() + 4), "TTX1");
    auto opened = mailbox::open_with(bob, *env);
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(*opened, plain);
  }
}

TEST(Envelope, EverySealIsFresh) {
  auto bob = identity(7);
  auto a = mailbox::seal_to(bob.public_key, as_bytes("same"));
  auto b = mailbox::seal_to(bob.public_key, as_bytes("same"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST(Envelope, RefusalsNameTheirCause) {
  auto bob = identity(7);
  auto carol = identity(9);
  auto env = *mailbox::seal_to(bob.public_key, as_bytes("{\"text\":\"hi\"}"));
  const std::string not_ours = "the envelope was not sealed to this identity (or it was changed)";

  // One byte short of the smallest envelope, that of an empty plaintext.
  Bytes short63(env.begin(), env.begin() + 63);
  EXPECT_EQ(mailbox::open_with(bob, short63).error(), "not a TOVU mailbox envelope");
  Bytes wrong_magic = env;
  wrong_magic[3] = '0';
  EXPECT_EQ(mailbox::open_with(bob, wrong_magic).error(), "not a TOVU mailbox envelope");
  EXPECT_EQ(mailbox::open_with(carol, env).error(), not_ours);
  // Offset 4 is the first byte after the magic, so these flips keep the form intact and must fail
  // with the same error as a wrong key.
  for (std::size_t at : {std::size_t{4}, std::size_t{36}, std::size_t{48}, env.size() - 1}) {
    Bytes flipped = env;
    flipped[at] ^= 0x01;
    EXPECT_EQ(mailbox::open_with(bob, flipped).error(), not_ours) << "bit flipped at " << at;
  }
}

TEST(Envelope, ARecipientKeyOffTheCurveIsRefused) {
  core::crypto::Key32 bad{};
  // The length is right, so the refusal has to come from checking the point itself.
  bad.fill(0xff);
  auto r = mailbox::seal_to(bad, as_bytes("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "the identity key is not a valid point");
}

}  // namespace
