/*
 * Checks the empty error, the text and cause chain after two wraps, comparison by identity, and a
 * Result in both of its states.
 */
#include "core/error/error.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(ErrorTest, EmptyErrorIsNoFailure) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_FALSE(e);
  EXPECT_EQ(e.message(), "");
  EXPECT_TRUE(Error::Wrap(e, "step").ok());
}

TEST(ErrorTest, WrappingReadsOuterStepFirst) {
  Error dial = Error::New("connection refused");
  Error e = Error::Wrap(Error::Wrap(dial, "dial CDP WebSocket endpoint"), "connect CDP to hidden tab");
  EXPECT_EQ(e.message(), "connect CDP to hidden tab: dial CDP WebSocket endpoint: connection refused");
  // Equality compares Rep pointers, so this passes only if each Wrap links to the original error
  // and does not build a new one from its text.
  EXPECT_EQ(e.cause().cause(), dial);
  EXPECT_TRUE(e.is(dial));
  EXPECT_FALSE(dial.is(e));
  EXPECT_FALSE(e.is(Error::New("connection refused"))) << "identity, not text";
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_TRUE(good.error().ok());

  Result<int> bad(Error::New("no"));
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "no");
}

}  // namespace
}  // namespace core
