/*
 * Two helpers feed the tests: one fails with core's own error and returns half of an even number
 * otherwise, the other passes a failure with its own error type through CORE_TRY into a
 * core::Status. The tests then compare text and kind at the far end, so an error that lost its
 * kind or its context on the way would show.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/result.h"

namespace {

// A foreign error type with its one conversion, as the store's error has.
struct OtherError {
  std::string what;
  // The prefix makes the conversion visible: "held" comes out as "other: held" with kind busy.
  operator core::Error() const { return core::fail(core::ErrorKind::busy, "other: " + what); }
};

core::Result<int> half(int n) {
  // A negative odd n gives -1 here, which still counts as true.
  if (n % 2) return core::fail(core::ErrorKind::invalid, std::to_string(n) + " is odd");
  return n / 2;
}

core::Status from_other(bool failing) {
  // Both arms spell out the full type because OtherError and int have no common type for the
  // conditional.
  core::Result<int, OtherError> r = failing ? core::Result<int, OtherError>(OtherError{"held"})
                                            : core::Result<int, OtherError>(1);
  CORE_TRY(r);
  return core::ok();
}

TEST(Result, ValueErrorKindAndContext) {
  auto good = half(4);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "3 is odd");
  EXPECT_EQ(bad.kind(), core::ErrorKind::invalid);
  core::Error e = bad.context("halving");
  EXPECT_EQ(e.text, "halving: 3 is odd");
  EXPECT_EQ(e.kind, core::ErrorKind::invalid);
  EXPECT_EQ(core::fail("x").kind, core::ErrorKind::other);
}

TEST(Result, ForeignErrorConvertsOnce) {
  core::Result<int, OtherError> r(OtherError{"held"});
  EXPECT_EQ(r.error().what, "held");
  EXPECT_EQ(r.kind(), core::ErrorKind::busy);
  EXPECT_EQ(r.context("opening").text, "opening: other: held");
  core::Status st = from_other(true);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "other: held");
  EXPECT_EQ(st.kind(), core::ErrorKind::busy);
  EXPECT_TRUE(from_other(false).ok());
}

}  // namespace
