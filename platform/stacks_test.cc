/*
 * Exercises stack lookup, capture and printing by calling them from small helpers whose place in
 * the call chain is fixed, then comparing the frames or text that come back. The helpers are
 * forced inline or out of line, so a test knows which levels share a physical frame and which have
 * their own. Expected source lines travel through globals or locals set just before the call they
 * describe. Addresses gathered by returnAddresses are turned into frames by walkFrames, while the
 * text tests check layout, truncation and which thread a stack belongs to.
 */
#include "platform/stacks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

// One row: a symbol, mangled or already readable, the source file it was found in, and the name
// expected for the pair. An empty file means that no source is known.
struct NameCase {
  const char* symbol;
  const char* file;
  const char* want;
};

TEST(ModuleFunctionName, FollowsTheNamingRules) {
  const NameCase cases[] = {
      // Mangled names go through the demangler.
      {"_ZN4base4flag4BoolESt17basic_string_viewIcSt11char_traitsIcEEb", "base/flag/flag.cc", "varkel3/base/flag.Bool"},
      {"_ZN9cdpclient6Holder5CloseERKSt10shared_ptrIS0_E", "browser/cdp_client/holder.cc",
       "varkel3/browser/cdp_client.Holder.Close"},
      {"_ZZN7encoder12_GLOBAL__N_13runEvENKUlvE_clEv", "tools/encoder/main.cc", "main.run.func1"},
      {"_ZN4base4flag4BoolEb.isra.0", "base/flag/flag.cc", "varkel3/base/flag.Bool"},
      // Demangled and plain names read the same way.
      {"encoder::(anonymous namespace)::run()::{lambda()#1}::operator()() const::{lambda(int)#2}::operator()(int) const",
       "tools/encoder/main.cc", "main.run.func1.func2"},
      {"base::flag::{lambda()#3}::operator()() const", "base/flag/flag.cc", "varkel3/base/flag.glob.func3"},
      {"base::flag::{lambda()#1}::_FUN()", "base/flag/flag.cc", "varkel3/base/flag.glob.func1"},
      {"core::Queue<std::vector<int, std::allocator<int> > >::send(std::vector<int, std::allocator<int> >&&)",
       "core/sync/queue.h", "varkel3/core/sync.Queue.send"},
      {"std::optional<int> core::parse<int>(std::basic_string_view<char, std::char_traits<char> >)", "core/parse.h",
       "varkel3/core.parse"},
      {"encoder::Point::operator==(encoder::Point const&) const", "tools/encoder/point.h", "main.Point.operator=="},
      {"encoder::Point::operator<<(int)", "tools/encoder/point.h", "main.Point.operator<<"},
      {"encoder::Flag::operator bool() const", "log/flag.h", "varkel3/log.Flag.operator bool"},
      {"encoder::Cleanups::~Cleanups()", "tools/encoder/main.cc", "main.Cleanups.~Cleanups"},
      {"base::flag::name[abi:cxx11]() const", "base/flag/flag.cc", "varkel3/base/flag.name"},
      {"unsigned long base::flag::count<int>(int)", "base/flag/flag.cc", "varkel3/base/flag.count"},
      {"platform::(anonymous namespace)::Local::run()::{unnamed type#1}::get()", "platform/x.cc",
       "varkel3/platform.Local.run.type1.get"},
      {"operator()", "log/log.cc", "varkel3/log.operator()"},
      {"__invoke_impl<void, main()::<lambda()>&>", "/usr/include/c++/12/bits/invoke.h", "runtime.__invoke_impl"},
      {"main", "tools/encoder/main.cc", "main.main"},
      {"rootFunction", "root.cc", "varkel3.rootFunction"},
      // Outside the source tree.
      {"__libc_start_call_main", "../sysdeps/nptl/libc_start_call_main.h", "runtime.__libc_start_call_main"},
      {"_ZNSt6thread11_State_implINS_8_InvokerISt5tupleIJPFvvEEEEEE6_M_runEv", "", "runtime._State_impl._M_run"},
      // Names of another compiler's encoded form never come out as such.
      {"varkel3_1a_1b..import", "", "runtime.varkel3_1a_1b"},
      {"", "base/x.cc", "varkel3/base.?"},
  };
  for (const NameCase& c : cases) {
    // The rows share this one assertion, so the symbol and file are printed to tell which row
    // failed.
    EXPECT_EQ(moduleFunctionName(c.symbol, c.file), c.want) << c.symbol << " in " << c.file;
  }
}

// Call sites: each helper asks for the frame `depth` levels above itself.
#define HERE_LINE __LINE__

// Written by plainCaller while it runs, so a test must read it after the call.
int lineOfPlainCall = 0;
[[gnu::noinline]] const Frame* plainCaller(int depth) {
  // The + 1 names the statement directly below. Anything inserted between the two, even a comment,
  // shifts the call and fails the tests; the same holds wherever HERE_LINE + 1 is used.
  lineOfPlainCall = HERE_LINE + 1;
  return callerFrame(depth);
}

int lineOfInlinedCall = 0;
// Being inlined, this has no physical frame of its own, yet depth 0 must still report it rather
// than the function it was merged into.
[[gnu::always_inline]] inline const Frame* inlinedCaller(int depth) {
  lineOfInlinedCall = HERE_LINE + 1;
  return callerFrame(depth);
}

int lineOfCallIntoInline = 0;
// Through this helper, depth 0 is inlinedCaller, depth 1 is this function and depth 2 is the test.
// The saved line is where the inlined body was entered, not where callerFrame is called.
[[gnu::noinline]] const Frame* throughInline(int depth) {
  lineOfCallIntoInline = HERE_LINE + 1;
  const Frame* f = inlinedCaller(depth);
  return f;
}

// Each argument type makes a separate function, but all of them are reported under the bare
// template name.
template <class T>
[[gnu::noinline]] const Frame* templated(T depth) {
  return callerFrame(static_cast<int>(depth));
}

TEST(CallerFrame, CountsLevelsAsTheSourceCalls) {
  const Frame* self = plainCaller(0);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->function, "varkel3/platform.plainCaller");
  EXPECT_EQ(self->file, "platform/stacks_test.cc");
  EXPECT_EQ(self->line, lineOfPlainCall);
  EXPECT_TRUE(self->real);

  int here = HERE_LINE + 1;
  const Frame* up = plainCaller(1);
  ASSERT_NE(up, nullptr);
  // GoogleTest turns TEST(Suite, Name) into a class Suite_Name_Test with a TestBody method, so
  // renaming a test also changes the name expected here.
  EXPECT_EQ(up->function, "varkel3/platform.CallerFrame_CountsLevelsAsTheSourceCalls_Test.TestBody");
  EXPECT_EQ(up->line, here);
}

TEST(CallerFrame, CountsAnInlinedCallAsALevel) {
  const Frame* inlined = throughInline(0);
  ASSERT_NE(inlined, nullptr);
  EXPECT_EQ(inlined->function, "varkel3/platform.inlinedCaller");
  EXPECT_EQ(inlined->line, lineOfInlinedCall);
  EXPECT_FALSE(inlined->real);
  // The index counts outwards from the innermost call at one address: inlinedCaller is 0, and
  // throughInline, which holds the physical frame, is 1.
  EXPECT_EQ(inlined->inlineIndex, 0);

  const Frame* outer = throughInline(1);
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->function, "varkel3/platform.throughInline");
  EXPECT_EQ(outer->line, lineOfCallIntoInline);
  EXPECT_TRUE(outer->real);
  EXPECT_EQ(outer->inlineIndex, 1);
  // One return address stands for both levels. Reading the first frame after the second lookup
  // also relies on earlier results staying valid.
  EXPECT_EQ(outer->pc, inlined->pc);

  int here = HERE_LINE + 1;
  const Frame* test = throughInline(2);
  ASSERT_NE(test, nullptr);
  EXPECT_EQ(test->line, here);
}

TEST(CallerFrame, CountsLambdasAndTemplatesAsLevels) {
  int here = HERE_LINE + 1;
  auto lambda = [](int depth) __attribute__((noinline)) { return callerFrame(depth); };
  const Frame* inLambda = lambda(0);
  ASSERT_NE(inLambda, nullptr);
  EXPECT_EQ(inLambda->function, "varkel3/platform.CallerFrame_CountsLambdasAndTemplatesAsLevels_Test.TestBody.func1");
  EXPECT_EQ(inLambda->line, here);
  here = HERE_LINE + 1;
  const Frame* aboveLambda = lambda(1);
  ASSERT_NE(aboveLambda, nullptr);
  EXPECT_EQ(aboveLambda->line, here);

  // Uses long here and short below, so two different instantiations are looked up.
  const Frame* inTemplate = templated<long>(0);
  ASSERT_NE(inTemplate, nullptr);
  EXPECT_EQ(inTemplate->function, "varkel3/platform.templated");
  here = HERE_LINE + 1;
  const Frame* aboveTemplate = templated<short>(1);
  ASSERT_NE(aboveTemplate, nullptr);
  EXPECT_EQ(aboveTemplate->line, here);
}

// Compares pointers, not contents. The two calls sit on different lines of the test, but both ask
// for the same call inside plainCaller, and that must yield the same Frame object.
TEST(CallerFrame, IsCachedPerCallSite) {
  const Frame* first = plainCaller(0);
  const Frame* again = plainCaller(0);
  EXPECT_EQ(first, again);
}

// A depth past the outermost frame gives null rather than the last frame, which is why the other
// tests check the pointer before using it.
TEST(CallerFrame, BeyondTheTopOfTheStackIsNull) {
  EXPECT_EQ(callerFrame(100000), nullptr);
}

TEST(CallerFrames, MatchCallerFrameOneByOne) {
  // Starts at depth 0 and asks for three frames, so element i corresponds to callerFrame(i);
  // element 1 is compared with callerFrame(1) below.
  auto frames = callerFrames(0, 3);
  ASSERT_EQ(frames.size(), 3u);
  const Frame* one = callerFrame(1);
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(frames[1]->function, one->function);
  EXPECT_EQ(frames[0]->function, "varkel3/platform.CallerFrames_MatchCallerFrameOneByOne_Test.TestBody");
}

[[gnu::noinline]] size_t textFromHere(std::string& out) {
  char buffer[16384];
  size_t n = stackText(buffer, sizeof buffer);
  // Copies exactly the returned number of bytes, so nothing here depends on a terminating zero.
  out.assign(buffer, n);
  return n;
}

TEST(StackText, HasTheHeaderAndTwoLinesPerFrameFromTheCaller) {
  std::string text;
  textFromHere(text);
  // The pattern is built at run time because it contains the calling thread's id; the brackets are
  // escaped to match literally.
  std::regex header("^thread " + std::to_string(currentThreadId()) + " \\[running\\]:\n");
  EXPECT_TRUE(std::regex_search(text, header)) << text;
  size_t headerEnd = text.find('\n') + 1;
  std::string frames = text.substr(headerEnd);
  // rfind with position 0 can only match at the very start, so a result of 0 means "starts with".
  EXPECT_EQ(frames.rfind("varkel3/platform.textFromHere()\n\tplatform/stacks_test.cc:", 0), 0u) << text;
  EXPECT_EQ(text.find(kStackTextFunctionName), std::string::npos);
  // Function lines alternate with tab-led position lines.
  size_t lineNo = 0, pos = 0;
  while (pos < frames.size()) {
    size_t nl = frames.find('\n', pos);
    // Must stop the test: with no line feed found, npos + 1 would wrap to 0 and the loop would
    // start over without end.
    ASSERT_NE(nl, std::string::npos) << "every line ends with a line feed";
    bool position = frames[pos] == '\t';
    EXPECT_EQ(position, lineNo % 2 == 1) << frames.substr(pos, nl - pos);
    pos = nl + 1;
    ++lineNo;
  }
  // Three frames, for example, make six lines, numbered 0 to 5, with positions on the odd ones. An
  // odd total would mean a function line without its position.
  EXPECT_EQ(lineNo % 2, 0u);
  EXPECT_NE(text.find("runtime."), std::string::npos) << "the C library's frames are listed too";
}

// The C library's sort calls back into the program, so the stack taken in
// the comparison passes through the C library's own frames (or through the
// sanitizer's stand-in for it, a shared library too).
TEST(StackText, NamesTheSharedLibrariesFrames) {
  // Static because the comparison is passed as a plain function pointer and so cannot capture
  // locals. It is cleared in case the test runs more than once in a process.
  static std::string text;
  text.clear();
  int items[] = {2, 1};
  ::qsort(items, 2, sizeof items[0], [](const void* a, const void* b) {
    // Only the first comparison takes the stack; later ones leave the text alone.
    if (text.empty()) textFromHere(text);
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
  });
  // The word characters around qsort admit variants of the name, such as qsort_r.
  EXPECT_TRUE(std::regex_search(text, std::regex("\nruntime\\.\\w*qsort\\w*\\(\\)\n"))) << text;
}

TEST(StackText, ShowsAnInlinedCallWithDots) {
  struct Local {
    [[gnu::always_inline]] static inline size_t inner(std::string& out) {
      char buffer[16384];
      size_t n = stackText(buffer, sizeof buffer);
      out.assign(buffer, n);
      return n;
    }
    [[gnu::noinline]] static size_t outer(std::string& out) { return inner(out); }
  };
  std::string text;
  Local::outer(text);
  EXPECT_NE(text.find(".inner(...)\n\tplatform/stacks_test.cc:"), std::string::npos) << text;
  // A physical frame prints empty parentheses and ends its position with a hexadecimal offset,
  // whereas the inlined call above prints (...).
  std::regex realOuter("\\.outer\\(\\)\n\tplatform/stacks_test.cc:[0-9]+ \\+0x[0-9a-f]+\n");
  EXPECT_TRUE(std::regex_search(text, realOuter)) << text;
}

TEST(StackText, CutsAtTheBufferEnd) {
  char buffer[40];
  std::memset(buffer, '#', sizeof buffer);
  // The function is told of 32 of the 40 bytes. The result must be the bytes written, not the
  // length the full text would need, and the first byte past the limit must keep its filler.
  size_t n = stackText(buffer, 32);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(buffer[32], '#');
}

// Both from one function: a capture written out later on another thread
// reads as stackText would have read at its place, the capturing thread's
// header included.
[[gnu::noinline]] void textAndCaptureFromHere(std::string& text, StackCapture& capture) {
  char buffer[16384];
  size_t n = stackText(buffer, sizeof buffer);
  capture = captureStack();
  text.assign(buffer, n);
}

TEST(StackCapture, WrittenLaterReadsAsStackTextAtItsPlace) {
  std::string direct;
  StackCapture capture;
  // Both stacks come from this single call, so the test's own position is the same in each; two
  // separate calls would differ there.
  textAndCaptureFromHere(direct, capture);
  std::string later;
  std::thread([&] {
    char buffer[16384];
    later.assign(buffer, stackTextOf(capture, buffer, sizeof buffer));
  }).join();
  const std::string top =
      "thread " + std::to_string(currentThreadId()) + " [running]:\nvarkel3/platform.textAndCaptureFromHere()\n";
  EXPECT_EQ(later.rfind(top, 0), 0u) << later;
  // Past the first frame's position, which differs between the two calls,
  // the texts are the same.
  auto callers = [](const std::string& t) { return t.substr(t.find('\n', t.find('\n', t.find('\n') + 1) + 1)); };
  // The helper keeps everything from the third line feed on, dropping the header and the first
  // frame's two lines: "h\nf\n\tp\ng\n" becomes "\ng\n".
  EXPECT_EQ(callers(later), callers(direct));
  EXPECT_EQ(later.find(kStackTextFunctionName), std::string::npos);
  EXPECT_EQ(later.find("captureStack"), std::string::npos);

  char small[40];
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(stackTextOf(capture, small, 32), 32u);
  EXPECT_EQ(small[32], '#');
}

[[gnu::noinline]] size_t addressesFrom(std::vector<uintptr_t>& out, int skip) {
  // Makes room for 64 addresses, then shrinks to the number found, so a deeper stack is cut at 64.
  out.resize(64);
  size_t n = returnAddresses(out, skip);
  out.resize(n);
  return n;
}

TEST(ReturnAddresses, PassOverLevelsIncludingInlinedOnes) {
  std::vector<uintptr_t> pcs;
  addressesFrom(pcs, 0);
  auto frames = walkFrames(pcs);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].function, "varkel3/platform.addressesFrom");

  addressesFrom(pcs, 1);
  frames = walkFrames(pcs);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].function, "varkel3/platform.ReturnAddresses_PassOverLevelsIncludingInlinedOnes_Test.TestBody");

  // Ending the skip inside a run of inlined calls starts the walk there.
  struct Local {
    // Skipping one level passes over inner alone. It shares its return address with outer, so
    // discarding the whole address would lose outer too.
    [[gnu::always_inline]] static inline void inner(std::vector<uintptr_t>& out) {
      out.resize(64);
      out.resize(returnAddresses(out, 1));
    }
    [[gnu::noinline]] static void outer(std::vector<uintptr_t>& out) { inner(out); }
  };
  Local::outer(pcs);
  frames = walkFrames(pcs);
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames[0].function.find(".outer"), std::string::npos) << frames[0].function;
  EXPECT_TRUE(frames[0].real);
}

// The test's stack is deeper than two levels, so the count must stop at the array's size.
TEST(ReturnAddresses, CutAtTheBufferSize) {
  uintptr_t two[2];
  EXPECT_EQ(returnAddresses(two, 0), 2u);
}

// Three source levels share one physical frame, so they come out innermost first with the same pc,
// and only the last, with index 2, is real.
TEST(WalkFrames, ReportsInlinedFramesBeforeTheirRealFrame) {
  std::vector<uintptr_t> pcs;
  struct Local {
    [[gnu::always_inline]] static inline void innermost(std::vector<uintptr_t>& out) {
      out.resize(64);
      out.resize(returnAddresses(out, 0));
    }
    [[gnu::always_inline]] static inline void middle(std::vector<uintptr_t>& out) { innermost(out); }
    [[gnu::noinline]] static void outer(std::vector<uintptr_t>& out) { middle(out); }
  };
  Local::outer(pcs);
  auto frames = walkFrames(pcs);
  ASSERT_GE(frames.size(), 3u);
  EXPECT_NE(frames[0].function.find(".innermost"), std::string::npos);
  EXPECT_NE(frames[1].function.find(".middle"), std::string::npos);
  EXPECT_NE(frames[2].function.find(".outer"), std::string::npos);
  EXPECT_FALSE(frames[0].real);
  EXPECT_FALSE(frames[1].real);
  EXPECT_TRUE(frames[2].real);
  EXPECT_EQ(frames[0].pc, frames[2].pc);
  EXPECT_EQ(frames[2].inlineIndex, 2);
  EXPECT_NE(frames[2].entry, 0u);
  // The entry is the function's start, and a call made from its body returns to an address beyond
  // it.
  EXPECT_LT(frames[2].entry, frames[2].pc);
}

[[gnu::noinline]] void parkedThreadBody(std::mutex& mu, std::condition_variable& cv, bool& release, std::atomic<bool>& parked) {
  std::unique_lock lock(mu);
  // Set while the mutex is held, before the wait begins.
  parked = true;
  cv.wait(lock, [&] { return release; });
}

TEST(AllThreadsStackText, ListsEveryThreadSeparatedByAnEmptyLine) {
  prepareStacks();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> parked{false};
  std::thread other([&] { parkedThreadBody(mu, cv, release, parked); });
  while (!parked) std::this_thread::yield();

  // The other thread may not be asleep yet, but once parked is true it stays inside
  // parkedThreadBody until released, so that name must be on its stack.
  std::string text = allThreadsStackText();
  {
    std::lock_guard lock(mu);
    // Changed under the mutex so that the waiter cannot check the flag, miss the notification and
    // then sleep for good.
    release = true;
  }
  cv.notify_all();
  // The thread uses this test's locals by reference, and destroying a std::thread that is still
  // joinable ends the process.
  other.join();

  // The calling thread comes first, marked as running; the others follow, each after an empty
  // line.
  EXPECT_EQ(text.rfind("thread " + std::to_string(currentThreadId()) + " [running]:\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n\nthread "), std::string::npos) << text;
  EXPECT_NE(text.find("varkel3/platform.parkedThreadBody()"), std::string::npos) << text;
  EXPECT_EQ(text.find("(stack not available)"), std::string::npos) << text;
}

}  // namespace
}  // namespace platform
