/*
 * Tests the logging front end in three ways: the parsing and formatting functions against tables
 * of cases, the routes inside this process through testonly::swapRoutes, and a separate helper
 * program whose real standard error is read back from a file. The logger and its vmodule table are
 * shared by the whole process, so the fixtures put them back in TearDown; otherwise one test's
 * routes would receive the next test's lines. Many expected values are source line numbers taken
 * with __LINE__, so a log call must stay on the line, or at the distance, its expectation assumes.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log/verbosity.h"
#include "base/logsink/logsink.h"
#include "core/format/format.h"
#include "platform/console.h"

namespace logfacade {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(CalculateVmoduleMap, ParsesItemsAsWritten) {
  using Map = std::map<std::string, int64_t>;
  struct Case {
    std::string_view setting;
    Map want;
  };
  // The 64-bit cases sit on both sides of each limit. For "x=9223372036854775808" the value before
  // the last digit is 922337203685477580, above (limit - 8) / 10 = 922337203685477579, so the
  // parser saturates to kMax. A minus sign raises the limit by one, which lets the same digits
  // through as exactly kMin.
  const Case cases[] = {
      {"", {}},
      {"encoder=2", {{"encoder", 2}}},
      {"encoder=2,cdp*=1", {{"encoder", 2}, {"cdp*", 1}}},
      {" encoder =1", {{"encoder", 1}}},         // the key is trimmed
      {"\tenc\xc2\xa0=1", {{"enc", 1}}},         // white space beyond ASCII too
      {"encoder= 1", {{"encoder", 0}}},          // the level is not
      {"encoder=1 ", {{"encoder", 0}}},
      {"a=1,a=3", {{"a", 3}}},                   // a later key replaces
      {"a=1= 2", {}},                            // not exactly two parts
      {"a=1=2", {}},
      {"a", {}},
      {",,", {}},
      {"a=1,,b=2", {{"a", 1}, {"b", 2}}},
      {"x=abc", {{"x", 0}}},
      {"x=", {{"x", 0}}},
      {"x=-", {{"x", 0}}},
      {"x=+4,y=-3", {{"x", 4}, {"y", -3}}},
      {"x=0x10", {{"x", 0}}},
      {"x=9223372036854775807", {{"x", kMax}}},
      {"x=9223372036854775808", {{"x", kMax}}},
      {"x=99999999999999999999999", {{"x", kMax}}},
      {"x=-9223372036854775808", {{"x", kMin}}},
      {"x=-9223372036854775809", {{"x", kMin}}},
      {"=3", {{"", 3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(calculateVmoduleMap(c.setting), c.want) << "setting \"" << c.setting << "\"";
}

TEST(VmoduleKeyMatches, StarMatchesPrefixOtherwiseExact) {
  struct Case {
    std::string_view key;
    std::string_view dir;
    bool want;
  };
  // Just the last "*" is a wildcard: "a**" leaves the prefix "a*", whose star is an ordinary
  // character, so "a*b" matches and "ab" does not. "*" leaves an empty prefix and so matches the
  // empty name as well.
  const Case cases[] = {
      {"encoder", "encoder", true},
      {"encoder", "encoders", false},
      {"encoder", "Encoder", false},
      {"enc*", "encoder", true},
      {"enc*", "enc", true},
      {"enc*", "en", false},
      {"*", "anything", true},
      {"*", "", true},
      {"a**", "a*b", true},
      {"a**", "ab", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vmoduleKeyMatches(c.key, c.dir), c.want) << c.key << " vs " << c.dir;
  }
}

class VmoduleTable : public ::testing::Test {
 protected:
  // An entry left in the table would let verbose messages through in later tests.
  void TearDown() override { SetVmodule(""); }
};

TEST_F(VmoduleTable, FileLineHelperNamesFileAndGatesVerbosity) {
  struct Case {
    std::string_view vmodule;
    int64_t verbosity;
    CallSite site;
    FileLine want;
  };
  // The last "/" is at 13 and the one before it at 5, so the directory compared with the keys is
  // the 7 characters from 6, "encoder".
  const CallSite inEncoder{"tools/encoder/main.cc", 12, true};
  // Verbosity 0 and below is shown whatever the table holds; above 0 the level must reach it. In
  // "encoder=0,enc*=3" at verbosity 2 the exact key fails, as 0 < 2, but the pattern passes, so an
  // exact key does not override a wider one. "encoder= 1" hides verbosity 1 because the space
  // makes its level 0.
  const Case cases[] = {
      {"encoder=2", 1, inEncoder, {"main.cc", 12, true}},
      {"encoder=2", 2, inEncoder, {"main.cc", 12, true}},
      {"encoder=2", 3, inEncoder, {"main.cc", 12, false}},
      {"encoder=2", 0, inEncoder, {"main.cc", 12, true}},
      {"encoder=2", -1, inEncoder, {"main.cc", 12, true}},
      {"", 1, inEncoder, {"main.cc", 12, false}},
      {"tools=5", 1, inEncoder, {"main.cc", 12, false}},   // only the nearest directory counts
      {"enc*=1", 1, inEncoder, {"main.cc", 12, true}},
      {"enc*=1", 2, inEncoder, {"main.cc", 12, false}},
      {"*=5", 5, inEncoder, {"main.cc", 12, true}},
      {"other=9,*=1", 1, inEncoder, {"main.cc", 12, true}},
      {"encoder=0,enc*=3", 2, inEncoder, {"main.cc", 12, true}},  // any selecting entry will do
      {" encoder =1", 1, inEncoder, {"main.cc", 12, true}},
      {"encoder= 1", 1, inEncoder, {"main.cc", 12, false}},
      {"encoder=2", 1, {"encoder/x.cc", 3, true}, {"x.cc", 3, true}},
      {"=1", 1, {"/x.cc", 3, true}, {"x.cc", 3, true}},  // the empty directory of "/x.cc"
      // Without a "/" the path is printed whole and is never verbose.
      {"*=9", 0, {"main.cc", 7, true}, {"main.cc", 7, true}},
      {"*=9", 1, {"main.cc", 7, true}, {"main.cc", 7, false}},
      {"*=9", -2, {"main.cc", 7, true}, {"main.cc", 7, true}},
      {"*=9", 0, CallSite{}, {"???", 0, true}},
      {"*=9", 1, CallSite{}, {"???", 0, false}},
  };
  for (const Case& c : cases) {
    // Replaces the table as a whole, so no entry of the previous case is left to match.
    SetVmodule(c.vmodule);
    const FileLine got = fileLineHelper(c.verbosity, c.site);
    EXPECT_EQ(got.file, c.want.file) << c.vmodule << " v" << c.verbosity << " " << c.site.path;
    EXPECT_EQ(got.line, c.want.line) << c.vmodule << " v" << c.verbosity << " " << c.site.path;
    EXPECT_EQ(got.shown, c.want.shown) << c.vmodule << " v" << c.verbosity << " " << c.site.path;
  }
}

TEST(TimeForLog, MonthDayAndTruncatedMicroseconds) {
  platform::LocalTime t;
  // 123456789 ns / 1000 is 123456. The year is set but does not appear in the stamp.
  t.year = 2024, t.month = 3, t.day = 7, t.hour = 9, t.minute = 5, t.second = 2, t.nanosecond = 123456789;
  EXPECT_EQ(TimeForLog(t), "0307 09:05:02.123456");
  // Rounding up here would need a carry through every field into the next year; truncation keeps
  // 999999.
  t.month = 12, t.day = 31, t.hour = 23, t.minute = 59, t.second = 59, t.nanosecond = 999999999;
  EXPECT_EQ(TimeForLog(t), "1231 23:59:59.999999");
}

TEST(FormatLine, PidColumnIsAtLeastFiveWide) {
  platform::LocalTime t;
  t.month = 1, t.day = 2, t.hour = 3, t.minute = 4, t.second = 5, t.nanosecond = 6000;
  struct Case {
    int64_t pid;
    std::string_view want;
  };
  // The width pads and never cuts: pid 7 gets four spaces besides the separator, and the seven
  // digits of 1234567 push the rest of the line to the right.
  const Case cases[] = {
      {7, "W0102 03:04:05.000006     7 main.cc:9] m\n"},
      {4242, "W0102 03:04:05.000006  4242 main.cc:9] m\n"},
      {12345, "W0102 03:04:05.000006 12345 main.cc:9] m\n"},
      {1234567, "W0102 03:04:05.000006 1234567 main.cc:9] m\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatLine(U'W', t, c.pid, "main.cc", 9, "m"), c.want);
}

// Routes every line of the logger into `lines` for the length of a test.
class CapturedLines : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fresh routes have an empty prefix and both switches off, so messages take the plain route to
    // this writer.
    testonly::Routes routes;
    // The view points into a temporary string of the logger, so the line is copied. The logger
    // calls the writer under its write lock, which means the writer must not log itself.
    routes.writer = [this](std::string_view line) { lines.emplace_back(line); };
    saved_ = testonly::swapRoutes(std::move(routes));
  }
  void TearDown() override {
    // The writer holds `this`, so it has to leave the logger before the fixture is destroyed.
    testonly::swapRoutes(std::move(saved_));
    SetVmodule("");
  }

  // The "file:line] message" part of line i.
  std::string tail(size_t i) const {
    const std::string& line = lines.at(i);
    // The severity letter, four date digits, a space and 15 characters of time fill indexes 0 to
    // 20. The search from 21 skips the separator and any padding; for pid 7 it stops at 26, and
    // the tail then starts at 28, after the space that follows the pid.
    const size_t pid = line.find_first_not_of(' ', 21);  // after the time
    return line.substr(line.find(' ', pid) + 1);
  }

  std::vector<std::string> lines;

 private:
  testonly::Routes saved_;
};

// The newline is part of the expectation, so a missing or doubled line end fails the comparison
// too.
std::string at(int line, std::string_view message) { return core::format("log_test.cc:%d] %s\n", line, message); }

// Each helper adds a frame of its own above the call it makes.
[[gnu::noinline]] void warnSkipOne(std::string_view message) {
  // The text becomes a FormatWithSite here, so the site it carries is this line. Output gets depth
  // 4 with 2 handovers; 4 is not 2 + 1, so the site is found by walking the stack to this
  // function's caller.
  WarnfSkip(1, message);
  asm volatile("");  // keeps the call from becoming a jump
}
[[gnu::noinline]] void outputTwo(std::string_view message) {
  // Depth 2 with no handovers also misses the carried site and takes the stack walk.
  Output(2, 0, U'I', message);
  asm volatile("");
}
// Set by outputTwoFromHelper to the line of its own call, which the test cannot take with __LINE__
// from outside.
int helperCallLine = 0;
[[gnu::noinline]] void outputTwoFromHelper(std::string_view message) {
  helperCallLine = __LINE__; outputTwo(message);
  asm volatile("");
}

// Covers both ways of finding a site. Warnf reaches Output with depth 4 and 3 handovers, and
// WarnfSkip(0, ...) with depth 3 and 2; both fit handovers + 1 and use the carried site. The two
// helper calls and the huge depth need the stack.
TEST_F(CapturedLines, DepthNamesTheCallSiteOrUnknown) {
  struct Case {
    int line;  // 0: the site cannot be known at this depth
    std::string_view message;
  };
  std::vector<Case> cases;
  // Each call and its expected line number sit on one line.
  cases.push_back({__LINE__, "warn"}); Warnf("warn");
  cases.push_back({__LINE__, "error"}); Errorf("error");
  cases.push_back({__LINE__, "skip 0"}); WarnfSkip(0, "skip 0");
  cases.push_back({__LINE__, "error skip 0"}); ErrorfSkip(0, "error skip 0");
  cases.push_back({__LINE__, "vlog skip 0"}); VlogErrorfSkip(0, 0, "vlog skip 0");
  cases.push_back({__LINE__, "output 1"}); Output(1, 0, U'I', "output 1");
  cases.push_back({__LINE__, "skip 1"}); warnSkipOne("skip 1");
  cases.push_back({__LINE__, "output 2"}); outputTwo("output 2");
  // No frame lies that far up, so the site stays unknown, yet the message is still logged because
  // its verbosity is 0.
  cases.push_back({0, "beyond the stack"}); Output(100000, 0, U'I', "beyond the stack");
  // Fatal to the test, since the loop below pairs lines and cases by index.
  ASSERT_EQ(lines.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string want = cases[i].line == 0 ? core::format("???:0] %s\n", cases[i].message)
                                                : at(cases[i].line, cases[i].message);
    EXPECT_EQ(tail(i), want);
  }
  // Indexes follow the order of the calls above: 0 is Warnf, 1 Errorf and 5 the first direct
  // Output.
  EXPECT_EQ(lines[0][0], 'W');
  EXPECT_EQ(lines[1][0], 'E');
  EXPECT_EQ(lines[5][0], 'I');

  // Two frames up from inside a helper's helper names the helper's call.
  lines.clear();
  outputTwoFromHelper("two up");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(tail(0), at(helperCallLine, "two up"));
}

TEST_F(CapturedLines, FormatsOnlyWithArguments) {
  // The next two calls are expected at line + 1 and line + 2, so nothing may be put between these
  // three.
  int line = __LINE__; Warnf("100%% %v");
  Warnf("%d%% of %q", 50, "x");
  Warnf("%d");
  ASSERT_EQ(lines.size(), 3u);
  // Without arguments even "%%" keeps both characters. The helper passes the message as an
  // argument of its own format, so the percent signs survive there as well.
  EXPECT_EQ(tail(0), at(line, "100%% %v"));
  EXPECT_EQ(tail(1), at(line + 1, "50% of \"x\""));
  EXPECT_EQ(tail(2), at(line + 2, "%d"));
}

TEST_F(CapturedLines, VerboseMessagesFollowTheTable) {
  // This file's directory is "log".
  VlogWarnfSkip(1, 0, "hidden without a table");
  // Level 2 admits verbosity 2 but not 3. The "lo*=3" set further down replaces this entry rather
  // than joining it.
  SetVmodule("log=2");
  VlogWarnfSkip(2, 0, "shown at 2");
  VlogErrorfSkip(3, 0, "hidden at 3");
  SetVmodule("lo*=3");
  VlogErrorfSkip(3, 0, "shown at 3");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("] shown at 2\n"), std::string::npos);
  EXPECT_NE(lines[1].find("] shown at 3\n"), std::string::npos);
}

// One record for both fakes. `call` holds the method's name or, for the structured logger, the
// field as "key=value".
struct Recorded {
  std::string call;
  int depth;
  // The structured level, the verbosity given to VDepth, or, for the other levelled methods, the
  // number of arguments.
  int64_t level;
  std::string message;
};

class FakeStructured : public StructuredLogger {
 public:
  explicit FakeStructured(std::vector<Recorded>* out, int skip = 0) : out_(out), skip_(skip) {}
  std::shared_ptr<StructuredLogger> WithCallerSkip(int depth) const override {
    // The new logger writes to the same vector and adds to the skip, so the depth reaches Log
    // without changing the logger it was asked of.
    return std::make_shared<FakeStructured>(out_, skip_ + depth);
  }
  void Log(int level, std::string_view message, Field field) override {
    out_->push_back({std::string(field.key) + "=" + std::to_string(field.value), skip_, level, std::string(message)});
  }

 private:
  std::vector<Recorded>* out_;
  int skip_;
};

class FakeLevelled : public LevelledLogger {
 public:
  std::vector<Recorded> calls;
  // The answer VDepth gives; a test flips it between calls.
  bool verbose = false;
  void InfoDepthf(int depth, std::string_view format, const std::vector<core::FormatArg>& args) override {
    record("info", depth, format, args);
  }
  bool VDepth(int depth, int64_t verbosity) override {
    calls.push_back({"v", depth, verbosity, ""});
    return verbose;
  }
  void VerboseInfoDepthf(int depth, std::string_view format, const std::vector<core::FormatArg>& args) override {
    record("verbose info", depth, format, args);
  }
  void WarningDepthf(int depth, std::string_view format, const std::vector<core::FormatArg>& args) override {
    record("warning", depth, format, args);
  }
  void ErrorDepthf(int depth, std::string_view format, const std::vector<core::FormatArg>& args) override {
    record("error", depth, format, args);
  }
  // Returns, unlike a real fatal method, so the test can go on and look at what was recorded.
  void FatalDepthf(int depth, std::string_view format, const std::vector<core::FormatArg>& args) override {
    record("fatal", depth, format, args);
  }

 private:
  void record(std::string call, int depth, std::string_view format, const std::vector<core::FormatArg>& args) {
    // The arguments are valid during the call alone, so their count is kept and the format is
    // copied.
    calls.push_back({std::move(call), depth, static_cast<int64_t>(args.size()), std::string(format)});
  }
};

// The two routes the program never switches on, through the test seam.
class OtherRoutes : public ::testing::Test {
 protected:
  void TearDown() override { testonly::swapRoutes(std::move(saved_)); }
  // Call this once in each test. A second call would overwrite saved_ with the test's own routes,
  // and without a call TearDown would install an empty writer.
  void use(testonly::Routes routes) { saved_ = testonly::swapRoutes(std::move(routes)); }

 private:
  testonly::Routes saved_;
};

TEST_F(OtherRoutes, StructuredGetsLevelPidAndDepth) {
  std::vector<Recorded> got;
  testonly::Routes routes;
  routes.prefix = "pre: ";
  // No writer is set because the structured route returns before the plain line would be written.
  routes.useStructured = true;
  routes.structuredLogger = std::make_shared<FakeStructured>(&got);
  use(std::move(routes));

  Warnf("w %d", 1);
  Errorf("e %v");
  // On this route 'F' is just level 5; nothing in the facade ends the process.
  Output(1, 0, U'F', "f");
  Output(1, 0, U'I', "i");
  // An unknown letter is logged as info, level 0, whereas the levelled route drops it.
  Output(1, 0, U'X', "x");
  VlogWarnfSkip(1, 0, "hidden: verbosity is tested before this route");

  const std::string pid = "pid=" + std::to_string(platform::processId());
  // The second value is the depth given to WithCallerSkip. Warnf arrives with 4: it passes skip 1,
  // WarnfSkip makes that 2, and VlogWarnfSkip adds 2 more. A direct Output keeps its 1. Arguments
  // are already formatted into the message.
  const Recorded want[] = {
      {pid, 4, 1, "pre: w 1"}, {pid, 4, 2, "pre: e %v"}, {pid, 1, 5, "pre: f"},
      {pid, 1, 0, "pre: i"},   {pid, 1, 0, "pre: x"},
  };
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].call, want[i].call) << i;
    EXPECT_EQ(got[i].depth, want[i].depth) << i;
    EXPECT_EQ(got[i].level, want[i].level) << i;
    EXPECT_EQ(got[i].message, want[i].message) << i;
  }
}

TEST_F(OtherRoutes, LevelledComesFirstAndDecidesVerbosityItself) {
  FakeLevelled levelled;
  std::vector<Recorded> structured;
  testonly::Routes routes;
  routes.prefix = "pre: ";
  routes.useVarkel = true;
  routes.levelled = &levelled;
  routes.useStructured = true;  // not reached: the levelled route wins
  routes.structuredLogger = std::make_shared<FakeStructured>(&structured);
  use(std::move(routes));

  Warnf("w %d", 1);
  Errorf("e");
  Output(1, 0, U'I', "i");
  // Verbosity above 0 makes the route ask VDepth first; the refusal leaves a "v" record and no
  // message.
  Output(1, 3, U'I', "quiet");  // VDepth says no
  levelled.verbose = true;
  // Leaves two records, the question and the message. With none for 'X', the seven calls still
  // make seven records.
  Output(1, 3, U'I', "loud");
  Output(1, 0, U'F', "f");
  Output(1, 0, U'X', "x");  // no such severity: dropped

  // Depths count levels above the route's own function, which sits two
  // below Output.
  const Recorded want[] = {
      {"warning", 6, 1, "pre: w %d"},  // arguments are left to the levelled logger
      {"error", 6, 0, "pre: e"},
      {"info", 3, 0, "pre: i"},
      {"v", 3, 3, ""},
      {"v", 3, 3, ""},
      {"verbose info", 3, 0, "pre: loud"},
      {"fatal", 3, 0, "pre: f"},
  };
  // Checked before the loop, which indexes the recorded calls by the length of `want`.
  ASSERT_EQ(levelled.calls.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(levelled.calls[i].call, want[i].call) << i;
    EXPECT_EQ(levelled.calls[i].depth, want[i].depth) << i;
    EXPECT_EQ(levelled.calls[i].level, want[i].level) << i;
    EXPECT_EQ(levelled.calls[i].message, want[i].message) << i;
  }
  EXPECT_TRUE(structured.empty());
}

// Every entry the encoder could use, each call on a line of its own.
[[gnu::noinline]] void everyEntry() {
  Warnf("warnf %d", 1);
  Errorf("errorf %s", "x");
  WarnfSkip(0, "warnf skip 0");
  ErrorfSkip(0, "errorf skip 0");
  VlogWarnfSkip(0, 0, "vlog warnf skip 0");
  VlogErrorfSkip(0, 0, "vlog errorf skip 0");
  Output(1, 0, U'I', "output 1");
  Output(1, 2, U'I', "verbose 2");
  // Above the level 2 that both routes are set to, so it must be missing from both; the other
  // eight calls here are shown.
  Output(1, 3, U'I', "verbose 3");
  asm volatile("");
}
[[gnu::noinline]] void skipOneEntries() {
  // Skip 1 names the caller, so both messages report the line in everyEntryTwice that calls this
  // function.
  WarnfSkip(1, "warnf skip 1");
  ErrorfSkip(1, "errorf skip 1");
  asm volatile("");
}
// Gives the skip 1 messages a caller with a known line in this file. One run shows ten lines,
// eight from everyEntry and two from skipOneEntries.
[[gnu::noinline]] void everyEntryTwice() {
  everyEntry();
  skipOneEntries();
  asm volatile("");
}

// Keeps the levelled logger's lines.
class LevelledLines : public base::logsink::Text {
 public:
  // Copies the line, which is a view, and reports its full length as written.
  base::logsink::WriteResult Emit(const base::logsink::Meta&, std::string_view line) override {
    lines.emplace_back(line);
    return {static_cast<int64_t>(line.size()), core::Error()};
  }
  bool Enabled(const base::logsink::Meta&) override { return true; }
  std::vector<std::string> lines;
};

// "file:line] message" by message, from lines of either format.
std::map<std::string, std::string> sitesByMessage(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> sites;
  // Matches from the site onwards, so whatever stands before it may differ between the two
  // loggers. The first group is the run without spaces that ends in ":" and digits, the second the
  // message up to the newline.
  const std::regex tail(R"(([^ ]+:[0-9]+)\] (.*)\n)");
  for (const std::string& l : lines) {
    std::smatch m;
    // Keyed by message, so the texts in everyEntry and skipOneEntries must all differ; a repeated
    // one would replace the earlier site.
    if (std::regex_search(l, m, tail)) sites[m[2].str()] = m[1].str();
  }
  return sites;
}

// Runs the same calls through the plain route and then the levelled one and compares the sites.
// The depths travel through different layers on each route, so an extra or missing level on one
// side shows up as another file or line.
TEST_F(OtherRoutes, LevelledRouteReportsTheSitesThePlainRouteReports) {
  std::vector<std::string> plain;
  testonly::Routes routes;
  routes.writer = [&plain](std::string_view line) { plain.emplace_back(line); };
  use(std::move(routes));
  // Level 2 shown on both routes, each by its own settings: the facade's
  // table by directory, the levelled logger's patterns by file.
  SetVmodule("log=2");
  everyEntryTwice();
  // Cleared so that the second run depends on the levelled logger's own patterns alone.
  SetVmodule("");

  LevelledLines levelled;
  const auto savedSinks = base::logsink::testonly::swapSinks({{&levelled}, {}});
  testonly::Routes varkel;
  varkel.useVarkel = true;  // no logger given: the base library's
  // Swapped directly and not through use(), which would replace the original routes in saved_ with
  // the plain ones above.
  testonly::swapRoutes(std::move(varkel));
  ASSERT_FALSE(base::log::verbosity().setPatterns("log_test=2"));
  everyEntryTwice();
  ASSERT_FALSE(base::log::verbosity().setPatterns(""));
  // The sink is a local object, so it has to be taken out before the test ends. The comparisons
  // come after this line, so one that fails cannot leave it installed.
  base::logsink::testonly::swapSinks(savedSinks);

  ASSERT_EQ(plain.size(), 10u);
  ASSERT_EQ(levelled.lines.size(), 10u);
  const auto want = sitesByMessage(plain);
  // Ten lines giving ten keys proves that each line matched the pattern and no two shared a
  // message.
  ASSERT_EQ(want.size(), 10u);
  EXPECT_EQ(sitesByMessage(levelled.lines), want);
  for (const auto& [message, site] : want) EXPECT_TRUE(site.starts_with("log_test.cc:")) << message << " " << site;
  EXPECT_EQ(levelled.lines[0][0], 'W');
  EXPECT_EQ(levelled.lines[1][0], 'E');
}

// Runs the helper with its standard output and error in files.
struct HelperRun {
  // Stays -1 until std::system has returned.
  int status = -1;
  std::string out;
  std::string err;
};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened reads as an empty string, which the callers' checks then report.
  s << in.rdbuf();
  return s.str();
}

HelperRun runHelper(std::string_view env, std::string_view args) {
  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test processes that run at the same time from sharing files.
  const std::string stem = "log_test_" + std::to_string(platform::processId());
  const auto out = dir / (stem + ".out");
  const auto err = dir / (stem + ".err");
  // Any inherited OSTREL_VMODULE is removed first, since it could make the verbose message appear;
  // `env` may then set a new one. `env` and `args` go in unquoted so that the shell splits them
  // into words, while the paths are quoted.
  const std::string command = core::format("env -u OSTREL_VMODULE %s %q %s >%q 2>%q", env, LOG_STDERR_HELPER, args,
                                           out.string(), err.string());
  HelperRun run;
  // Returns after the helper has ended, so both files are complete when they are read.
  run.status = std::system(command.c_str());
  run.out = readFile(out);
  run.err = readFile(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return run;
}

std::map<std::string, int> helperReport(const std::string& out) {
  // Filled from "key value" pairs such as "verbatim 57"; reading stops at the first pair that does
  // not parse.
  std::map<std::string, int> report;
  std::istringstream in(out);
  std::string key;
  int value;
  while (in >> key >> value) report[key] = value;
  return report;
}

TEST(StandardError, LinesAsTheProcessWritesThem) {
  const HelperRun run = runHelper("", "lines");
  ASSERT_EQ(run.status, 0) << run.err;
  auto report = helperReport(run.out);
  // The pid and six call sites. "verbose" is among them although its message must not appear,
  // because no vmodule table is set for this run.
  ASSERT_EQ(report.size(), 7u) << run.out;

  // The time is the only part that cannot be predicted.
  const std::regex time("^[WEI][0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} ");
  // Padded like the column in the log line, so it can be joined into the expected text directly.
  const std::string pid = core::format("%5d", report["pid"]);
  std::vector<std::string> lines;
  for (size_t start = 0; start < run.err.size();) {
    const size_t nl = run.err.find('\n', start);
    lines.push_back(run.err.substr(start, nl - start));
    start = nl + 1;
  }
  auto site = [&](const char* key) { return core::format("log_stderr_helper.cc:%d] ", report[key]); };
  // A message is written as it is and then gets a newline of its own. The one already ending in a
  // newline therefore leaves an empty line, and "two\nlines" continues on a line without a header.
  const std::vector<std::string> want = {
      "W " + pid + " " + site("verbatim") + "verbatim %v stays",
      "E " + pid + " " + site("formatted") + "value 42 of \"x\"",
      "W " + pid + " " + site("newline") + "ends in a newline",
      "",
      "E " + pid + " " + site("embedded") + "two",
      "lines",
      "I " + pid + " " + site("direct") + "direct",
  };
  ASSERT_EQ(lines.size(), want.size()) << run.err;
  EXPECT_EQ(run.err.back(), '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string got = lines[i];
    // These two come from inside a message and have no time to check or remove.
    if (!want[i].empty() && want[i] != "lines") {
      ASSERT_TRUE(std::regex_search(got, time)) << got;
      // Removes the 20 characters after the severity letter, so "W0307 09:05:02.123456  4242"
      // becomes "W  4242", the shape used in `want`.
      got.erase(1, 20);  // "MMDD hh:mm:ss.uuuuuu"
    }
    EXPECT_EQ(got, want[i]);
  }
}

TEST(StandardError, VmoduleComesFromTheEnvironment) {
  // env splits at the first "=", so the variable's value is "log=1", which selects the helper's
  // directory at level 1.
  const HelperRun run = runHelper("OSTREL_VMODULE=log=1", "lines");
  ASSERT_EQ(run.status, 0) << run.err;
  auto report = helperReport(run.out);
  EXPECT_NE(run.err.find(core::format("log_stderr_helper.cc:%d] verbose\n", report["verbose"])), std::string::npos)
      << run.err;
}

TEST(StandardError, ConcurrentLinesDoNotInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  const HelperRun run = runHelper("", core::format("threads %d %d", kThreads, kLines));
  ASSERT_EQ(run.status, 0) << run.err;
  // Has to match the whole line, so a piece of another message anywhere in it fails. The 300
  // filler characters make the lines long enough for a split write to have room to show.
  const std::regex line("W[0-9]{4} [0-9:.]{15} +[0-9]+ log_stderr_helper\\.cc:[0-9]+\\] thread [0-9]+ line [0-9]+ x{300}");
  std::istringstream in(run.err);
  std::string text;
  std::map<std::string, int> perThread;
  int count = 0;
  while (std::getline(in, text)) {
    ASSERT_TRUE(std::regex_match(text, line)) << "line " << count << ": " << text;
    const size_t t = text.find("] thread ");
    // Counts under the text from "] thread " up to " line ", for example "] thread 3", which is
    // the same for all lines of one thread.
    ++perThread[text.substr(t, text.find(" line ", t) - t)];
    ++count;
  }
  // 8 threads with 400 lines make 3200, so a lost line fails here even when all the others are
  // whole.
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(perThread.size(), static_cast<size_t>(kThreads));
}

}  // namespace
}  // namespace logfacade
