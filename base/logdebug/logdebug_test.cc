#include "base/logdebug/logdebug.h"

#include <gtest/gtest.h>

#include <array>

#include "platform/signals.h"

namespace base::logdebug {
namespace {

void callHookBeforeTheLogger() {
  platform::installSignalHandling();
  const std::array<core::FormatArg, 2> args{core::toFormatArg(42), core::toFormatArg("x")};
  fatalHook("bad %d of %q", args);
}

// Before the logger replaces it, the hook is an unrecovered fault that
// carries the formatted text.
TEST(FatalHook, InitiallyAFaultWithTheFormattedText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(callHookBeforeTheLogger(), ::testing::ExitedWithCode(2), "fatal error: .*bad 42 of \"x\"");
}

}  // namespace
}  // namespace base::logdebug
