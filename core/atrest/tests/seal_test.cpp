/*
 * Checks key derivation, the sealed form, the nonces and the refusals to open, using small bodies
 * held in memory. A sealed body is 32 bytes longer than its plain one and starts with a four-byte
 * marker and a 12-byte nonce, and the tests reach into it at those offsets. Keys are made per
 * test, but the random device setting and a thread's nonce pool outlive a single test.
 */
#include "atrest/seal.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "core/crypto/bytes.h"
#include "core/util.h"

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
    // Key, label and body are the same for both, so a difference can only come from the nonce.
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(atrest::looks_sealed(*a));
    for (const auto* s : {&*a, &*b}) {
      auto opened = atrest::open_with(key, atrest::kRecordLabel, *s);
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(atrest::to_string(*opened), body);
    }
  }
}

std::string nonce_of(const atrest::Bytes& sealed) {
  return atrest::to_string(atrest::ByteView(sealed).subspan(4, 12));
}

// Nonces come from a per-thread pool: every seal, on any thread, in a
// process and in a child forked from it with an unused pool, gets its own.
TEST(Seal, EveryNonceIsNewAcrossThreadsAndForks) {
  const auto key = test_key(9);
  const std::string body = "same body";
  auto seal_one = [&] {
    auto s = atrest::seal_with(key, atrest::kRecordLabel, atrest::view(body));
    // EXPECT, because ASSERT needs a function that returns void. A failed seal gives an empty
    // string, which also lowers the count of distinct nonces below.
    EXPECT_TRUE(s.ok());
    return s.ok() ? nonce_of(*s) : std::string();
  };
  // Sized before the threads start, so the references they hold stay valid, and each thread
  // appends only to its own vector without a lock.
  std::vector<std::vector<std::string>> per_thread(4);
  {
    std::vector<std::jthread> threads;
    for (auto& out : per_thread)
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) out.push_back(seal_one());
      });
  }
  std::set<std::string> seen;
  for (const auto& out : per_thread) seen.insert(out.begin(), out.end());
  // 4 threads times 500 seals; one repeated nonce would leave 1999.
  EXPECT_EQ(seen.size(), 2000u);

  // This thread's pool now holds unused nonces; the child must not use them.
  seal_one();
  int pipe_fd[2];
  ASSERT_EQ(::pipe(pipe_fd), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string n = seal_one();
    // _exit ends the child without running the exit handlers it copied from the parent or going on
    // with the tests.
    _exit(::write(pipe_fd[1], n.data(), n.size()) == 12 ? 0 : 1);
  }
  ::close(pipe_fd[1]);
  std::string in_child(12, '\0');
  // The parent's write end is closed by now, so a child that dies before writing gives end of file
  // here and not a read that blocks.
  ASSERT_EQ(::read(pipe_fd[0], in_child.data(), 12), 12);
  ::close(pipe_fd[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::string in_parent = seal_one();
  // The parent draws from the pool the child got a copy of at the fork; a child using that copy
  // would take the same nonce.
  EXPECT_NE(in_child, in_parent);
  EXPECT_FALSE(seen.count(in_child));
}

// A random source that fails fails the seal when a thread needs new
// nonces; nothing is sealed with a weaker one.
TEST(Seal, AFailingRandomSourceFailsTheSeal) {
  core::set_random_device("/nonexistent/random-device");
  core::Result<atrest::Bytes> sealed = core::fail("not run");
  // A new thread starts with no pooled nonces, so this seal has to ask the random device; the
  // test's own thread may still hold some.
  std::jthread([&] { sealed = atrest::seal_with(test_key(3), atrest::kRecordLabel, atrest::view("x")); }).join();
  // Set before the assertions, since a failed ASSERT returns at once and would leave the missing
  // device to later tests.
  core::set_random_device("");
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().rfind("system randomness: ", 0), 0u) << sealed.error();
}

TEST(Seal, RefusalsToOpen) {
  auto key = test_key(1);
  auto body = atrest::view("peers and groups");
  auto record = *atrest::seal_with(key, atrest::kRecordLabel, body);
  auto side = *atrest::seal_sidecar(key, body);
  auto flipped = side;
  // Byte 20 lies past the marker (0 to 3) and the nonce (4 to 15).
  flipped[20] ^= 0x01;
  auto short_marker = atrest::Bytes{'T', 'X', 'R', '1'};
  // One byte less than the 32 that even an empty body takes when sealed.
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
  // The unchanged side file opens, so the refusals above come from what each case altered.
  EXPECT_TRUE(atrest::open_sidecar(key, side).has_value());
  EXPECT_FALSE(atrest::looks_sealed(short_marker));
}

}  // namespace
