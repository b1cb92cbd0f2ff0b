/*
 * Checks frame pruning on literal texts, the captures on real stacks, and the listing and
 * formatting of what they return. Small functions that are never inlined wrap the captures, so
 * that the expected first frame has a known name. The buffer and probe tests instead swap in a
 * fake text source, which is process-wide state: each puts the platform's source back before it
 * checks its results, and the probe test also runs Init again.
 */
#include "base/stackdump/stackdump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/format/format.h"
#include "platform/stacks.h"

namespace base::stackdump {
namespace {

struct PruneCase {
  int count;
  const char* text;
  const char* want;
};

TEST(PruneFrames, KeepsTheHeaderAndDropsWholeFrames) {
  const PruneCase cases[] = {
      {2, "no line feed at all", "no line feed at all"},
      {0, "H\nf1\n\tp1\nf2\n\tp2\n", "H\nf1\n\tp1\nf2\n\tp2\n"},
      {-3, "H\nf1\n\tp1\n", "H\nf1\n\tp1\n"},
      {1, "H\nf1\n\tp1\nf2\n\tp2\n", "H\nf2\n\tp2\n"},
      {2, "H\nf1\n\tp1\nf2\n\tp2\n", "H\n"},
      {9, "H\nf1\n\tp1\nf2\n\tp2\n", "H\n"},
      {1, "H\nf1\n\tp1", "H\n"},
      // An empty line ends the thread's trace: it and the next thread stay.
      {5, "H\nf1\n\tp1\n\nH2\ng1\n\tq1\n", "H\n\nH2\ng1\n\tq1\n"},
      {1, "H\nf1\n\tp1\n\nH2\ng1\n\tq1\n", "H\n\nH2\ng1\n\tq1\n"},
  };
  for (const PruneCase& c : cases) {
    std::string text = c.text;
    const char* begin = text.data();
    std::string_view got = pruneFrames(c.count, text);
    // Together with the next two checks this shows that the header moved inside the string: the
    // view ends where the text ends, and the string's storage was neither replaced nor shortened.
    EXPECT_EQ(got, c.want) << "count " << c.count << " of " << c.text;
    // In place: the result is the tail of the same buffer.
    EXPECT_EQ(got.data() + got.size(), begin + text.size());
    EXPECT_EQ(text.data(), begin);
  }
}

// Returns the line after the header, or an empty string when there is no line feed. If that line
// has no line feed of its own, end is npos and substr clamps the huge length, giving the rest of
// the text.
std::string firstFrameLine(const std::string& text) {
  size_t headerEnd = text.find('\n');
  if (headerEnd == std::string::npos) return "";
  size_t end = text.find('\n', headerEnd + 1);
  return text.substr(headerEnd + 1, end - headerEnd - 1);
}

[[gnu::noinline]] std::string textFrom(int depth) { return CallerText(depth); }
[[gnu::noinline]] ArgStack argStackFrom(int depth) { return CallerWithArgs(depth); }
// Depth 1 passes over textFrom, so the text should begin with this function.
[[gnu::noinline]] std::string outerOfText() { return textFrom(1); }

TEST(CallerText, DepthZeroBeginsAtTheCaller) {
  std::string text = textFrom(0);
  // rfind with position 0 can only match at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("thread " + std::to_string(platform::currentThreadId()) + " [running]:\n", 0), 0u) << text;
  EXPECT_EQ(firstFrameLine(text), "varkel3/base/stackdump.textFrom()") << text;
  EXPECT_EQ(firstFrameLine(outerOfText()), "varkel3/base/stackdump.outerOfText()");
}

TEST(CallerWithArgs, TextAndAddressesBothBeginAtTheCaller) {
  ArgStack stack = argStackFrom(0);
  EXPECT_EQ(firstFrameLine(stack.Text), "varkel3/base/stackdump.argStackFrom()") << stack.Text;
  // The addresses carry no names, so they are walked into frames to compare them with the text.
  auto frames = platform::walkFrames(stack.PC);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].function, "varkel3/base/stackdump.argStackFrom");

  ArgStack above = argStackFrom(1);
  auto aboveFrames = platform::walkFrames(above.PC);
  ASSERT_FALSE(aboveFrames.empty());
  EXPECT_EQ(aboveFrames[0].function, "varkel3/base/stackdump.CallerWithArgs_TextAndAddressesBothBeginAtTheCaller_Test.TestBody");
  // The text and the addresses come from two separate captures; equal names show that both skipped
  // the same number of levels.
  EXPECT_EQ(firstFrameLine(above.Text), aboveFrames[0].function + "()");
}

[[gnu::noinline]] Stack callerFrom() { return Caller(0); }

TEST(Caller, BeginsAtTheCaller) {
  Stack stack = callerFrom();
  auto frames = platform::walkFrames(stack.PC);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].function, "varkel3/base/stackdump.callerFrom");
}

// The text source is a plain function pointer and cannot carry state, so the fake source takes its
// length from globals and records the requested sizes there.
std::vector<size_t> sizesAsked;
size_t textLength = 0;
size_t fixedLengthText(char* buffer, size_t size) {
  sizesAsked.push_back(size);
  std::string text = "thread 1 [running]:\n";
  while (text.size() < textLength) text += "f()\n\tx.cc:1 +0x1\n";
  // The loop adds whole frames and may overshoot; the cut gives exactly textLength bytes, even in
  // the middle of a line.
  text.resize(textLength);
  size_t n = std::min(size, text.size());
  text.copy(buffer, n);
  return n;
}

TEST(CallerText, ATextThatFillsTheBufferIsCapturedAgainInADoubledOne) {
  struct Cases {
    size_t length;
    std::vector<size_t> sizes;
  } cases[] = {
      {1023, {1024}},
      {1024, {1024, 2048}},
      {5000, {1024, 2048, 4096, 8192}},
  };
  for (const auto& c : cases) {
    sizesAsked.clear();
    textLength = c.length;
    testonly::setStackTextSource(fixedLengthText);
    // Depth -1 cancels the frame CallerText drops for itself, so with a skip of 0 pruneFrames gets
    // count 0 and the length stays that of the source. A length of 1023 leaves one byte free and
    // needs one call; 1024 fills the first buffer and asks again with 2048; 5000 fills 1024, 2048
    // and 4096 before 8192 holds it.
    std::string text = CallerText(-1);
    testonly::setStackTextSource(nullptr);
    EXPECT_EQ(sizesAsked, c.sizes) << c.length;
    EXPECT_EQ(text.size(), c.length);
  }
}

size_t textListingTheCapture(char* buffer, size_t size) {
  std::string text =
      "thread 1 [running]:\nvarkel3/platform.stackText()\n\tplatform/stacks_posix.cc:1 +0x1\n"
      "A()\n\ta.cc:1 +0x1\nB()\n\tb.cc:1 +0x1\nC()\n\tc.cc:1 +0x1\n";
  size_t n = std::min(size, text.size());
  text.copy(buffer, n);
  return n;
}

TEST(Init, ProbeCountsTheCaptureFunctionWhenThePlatformListsIt) {
  testonly::setStackTextSource(textListingTheCapture);
  // The probe finds the capture function's name in the fake text and sets the skip to 1, so the
  // capture below drops 0 + 1 + 1 = 2 frames and B comes first.
  Init();
  // depth 0 + the capture's own frame + CallerText's frame (here "A").
  std::string text = CallerText(0);
  testonly::setStackTextSource(nullptr);
  // Probes the real platform again; a skip left at 1 would cost later text captures one frame too
  // many.
  Init();
  EXPECT_EQ(text, "thread 1 [running]:\nB()\n\tb.cc:1 +0x1\nC()\n\tc.cc:1 +0x1\n");
  EXPECT_EQ(firstFrameLine(textFrom(0)), "varkel3/base/stackdump.textFrom()") << "the real platform does not list itself";
}

// Two functions inlined into a third. In the anonymous namespace the inlined
// ones carry only their plain names in the debug information (the real
// frame's full name comes from the symbol table); and code outside it, in
// sections of their own, is not always found by the debug information
// reader in unoptimised builds.
struct Fixture {
  [[gnu::always_inline]] static inline Stack innermost() { return Caller(0); }
  [[gnu::always_inline]] static inline Stack middle() { return innermost(); }
  // Never inlined, so it is the real frame that encloses the two above: the walk gives innermost,
  // middle, then outer at index 2.
  [[gnu::noinline]] static Stack outer() { return middle(); }
};

[[gnu::noinline]] Stack inlinedFixtureStack() { return Fixture::outer(); }

TEST(StackString, ListsInlinedFramesAndTheEnclosingRealFrame) {
  Stack stack = inlinedFixtureStack();
  auto frames = platform::walkFrames(stack.PC);
  ASSERT_GE(frames.size(), 4u);
  const platform::Frame& real = frames[2];
  ASSERT_TRUE(real.real);
  char offset[32];
  // The real frame's offset is expected from frames[0].pc, the innermost inlined pc, because
  // String() remembers the first one it prints.
  std::snprintf(offset, sizeof offset, " +0x%lx\n", static_cast<unsigned long>(frames[0].pc + 1 - real.entry));

  std::string want = "varkel3/base/stackdump.innermost(...)\n\tbase/stackdump/stackdump_test.cc:" +
                     std::to_string(frames[0].line) + "\n" +
                     "varkel3/base/stackdump.middle(...)\n\tbase/stackdump/stackdump_test.cc:" +
                     std::to_string(frames[1].line) + "\n" +
                     "varkel3/base/stackdump.Fixture.outer()\n\tbase/stackdump/stackdump_test.cc:" +
                     std::to_string(real.line) + offset + "varkel3/base/stackdump.inlinedFixtureStack()\n";
  std::string listing = stack.String();
  // Only the beginning is compared, since the frames below belong to the test runner.
  EXPECT_EQ(listing.rfind(want, 0), 0u) << listing;
  EXPECT_EQ(listing.find("runtime."), std::string::npos) << "run-time support frames are skipped";
}

TEST(StackString, PrintsNothingForNoFrameOrOnlyTheLast) {
  EXPECT_EQ(Stack{}.String(), "");
  Stack one = callerFrom();
  // One address here walks to a single frame, which is also the last and so is not printed.
  one.PC.resize(1);
  EXPECT_EQ(one.String(), "");
}

TEST(StackString, AnAddressWithoutSymbolPrintsItsPC) {
  // The second address is there only because the last frame is left out. The first is walked to pc
  // 0x10, one below the address, and has neither file nor line, so it takes the branch that prints
  // the bare pc.
  Stack stack{{0x11, 0x21}};
  EXPECT_EQ(stack.String(), "?\n\tpc=0x10\n");
}

TEST(ArgStack, PrintsItsTextUnchanged) {
  // The addresses have nothing to do with the text, so a match shows that formatting reads Text
  // alone.
  ArgStack stack{"any text\n\twhatever", {1, 2, 3}};
  EXPECT_EQ(stack.String(), "any text\n\twhatever");
  EXPECT_EQ(core::format("x %v y", stack), "x any text\n\twhatever y");
  EXPECT_EQ(core::format("%s|%T", stack, stack), "any text\n\twhatever|stackdump.ArgStack");
}

}  // namespace
}  // namespace base::stackdump
