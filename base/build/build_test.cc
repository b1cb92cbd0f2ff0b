/*
 * Checks the stamps from the linked array through to the finished texts. The first test calls Init
 * and looks at what the link of this binary really wrote; the others replace the table through
 * testonly::initWith and compare exact results. Since initWith rebuilds the whole table, a test
 * names only the stamps it cares about, the rest take their defaults, and the tests do not depend
 * on the order in which they run.
 */
#include "base/build/build.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "core/format/format.h"
#include "platform/testing/scoped_env.h"

namespace base::build {
namespace {

using Stamps = std::map<std::string, std::string>;

TEST(BuildTest, ReadsTheStampsLinkedIn) {
  Init();
  // This test binary is stamped as the program is, at its link.
  const auto now = std::chrono::system_clock::now();
  // An unset stamp reads as the start of 1970 and fails the lower bound below. A test binary
  // linked more than 30 days ago fails it too and has to be linked again.
  const std::chrono::sys_seconds built = Time();
  EXPECT_LE(built, now);
  EXPECT_GT(built, now - std::chrono::days(30));
  // The pattern wants a directory that starts with "/", so the default "redacted@redacted:." does
  // not match and a missing identity is noticed.
  EXPECT_TRUE(std::regex_match(BuildIdentity(), std::regex("[^@]+@[^:]+:/.+"))) << BuildIdentity();
  EXPECT_EQ(testonly::stamp("buildTarget"), "base/build:build_test");
  EXPECT_TRUE(testonly::stamp("buildTool").starts_with("CMake ")) << testonly::stamp("buildTool");
  const std::string state = testonly::stamp("clientState");
  // "unknown" is accepted because the build may not be able to tell the state of the client.
  EXPECT_TRUE(state == "0" || state == "1" || state == "unknown") << state;
  // What the build does not know keeps its default.
  EXPECT_EQ(testonly::stamp("buildID"), "unknown");
  EXPECT_EQ(testonly::stamp("workspaceSnapshot"), "unknown");
}

TEST(BuildTest, EmptyOrBlankStampsTakeTheirDefaults) {
  struct Case {
    std::string name, linked, want;
  };
  // buildLabel is the one stamp here whose default is itself empty, so blank input stays empty.
  // The raw bytes are UTF-8: white space beyond ASCII is trimmed at both ends, but only as
  // complete sequences.
  const std::vector<Case> cases = {
      {"buildTool", "", "unknown"},
      {"buildTool", " \t\r\n", "unknown"},
      {"clientBase", "\xc2\xa0\xe3\x80\x80\xc2\x85", "redacted"},  // NBSP, ideographic space, NEL
      {"buildIdentity", "", "redacted@redacted:."},
      {"buildTimestamp", "\v", "0"},
      {"buildLabel", "  ", ""},
      {"buildWorkingDirectory", "", "."},
      {"changelistTime", "", "0"},
      {"buildTarget", "\t//x:y\n", "//x:y"},
      {"buildTool", "\xe2\x80\x83tool\xe2\x80\xa8", "tool"},  // em space, line separator
      {"buildTool", "t\xc2\xa0o", "t\xc2\xa0o"},             // inner space stays
      {"buildTool", "\xa0x", "\xa0x"},                        // a lone byte is no space
  };
  for (const Case& c : cases) {
    // Links a single stamp, so a value from the case before cannot leak into this one.
    testonly::initWith({{c.name, c.linked}});
    EXPECT_EQ(testonly::stamp(c.name), c.want) << c.name << "=" << core::quote(c.linked);
  }
}

TEST(BuildTest, TimeReadsSignedDecimalSecondsOnly) {
  // Trimming comes first, so " +12 " is parsed as "+12" and "" as the default "0". One bad
  // character spoils the whole number: "12a" gives 0, not 12. Values past 64 bits stop at the
  // nearer limit.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"", 0},
      {"0", 0},
      {"1709658423", 1709658423},
      {" +12 ", 12},
      {"-5", -5},
      {"12a", 0},
      {"1e3", 0},
      {"0x10", 0},
      {"+", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-99999999999999999999999", INT64_MIN},
  };
  for (const auto& [stamp, seconds] : cases) {
    testonly::initWith({{"buildTimestamp", stamp}});
    EXPECT_EQ(Time().time_since_epoch().count(), seconds) << stamp;
  }
}

TEST(BuildTest, TimePSTInLosAngelesOrTheLocalZone) {
  // Tokyo is far from Los Angeles and has no summer time, so a result shows at once which of the
  // two zones was used.
  platform::testing::ScopedEnv tz("TZ", "Asia/Tokyo");
  struct Case {
    std::string stamp, zone, want;
  };
  // 1709658423 is 17:07:03 UTC on Mar 5 2024: eight hours back is 09:07:03 in Los Angeles, nine
  // hours ahead is 02:07:03 on Mar 6 in Tokyo. The July case covers summer time, with -0700.
  const std::vector<Case> cases = {
      {"1709658423", "America/Los_Angeles", "Mar  5 2024 09:07:03 -0800"},
      {"1720000000", "America/Los_Angeles", "Jul  3 2024 02:46:40 -0700"},
      {"0", "America/Los_Angeles", "Dec 31 1969 16:00:00 -0800"},
      // No data for the zone: the local zone in the same layout.
      {"1709658423", "No/Such_Zone", "Mar  6 2024 02:07:03 +0900"},
  };
  for (const Case& c : cases) {
    testonly::initWith({{"buildTimestamp", c.stamp}});
    EXPECT_EQ(testonly::timeIn(c.zone), c.want) << c.stamp << " " << c.zone;
  }
  // TimePST has its zone built in, so it must give -0800 even while TZ names Tokyo.
  testonly::initWith({{"buildTimestamp", "1709658423"}});
  EXPECT_EQ(TimePST(), "Mar  5 2024 09:07:03 -0800");
  // The far ends of the range still give a time, without overflow.
  for (const char* extreme : {"9223372036854775807", "-9223372036854775808"}) {
    testonly::initWith({{"buildTimestamp", extreme}});
    // Only asks for some text, without fixing which date the time zone code gives for such a year.
    EXPECT_FALSE(TimePST().empty());
  }
}

TEST(BuildTest, ClientInfo) {
  struct Case {
    Stamps stamps;
    std::string want;
  };
  // With just changelist "7" linked, the baseline parses as 0, which differs from 7, so "with
  // baseline 0" appears. In the first case both are 0 and that part is dropped.
  const std::vector<Case> cases = {
      {{}, "changelist 0 in a unknown client based on redacted"},
      {{{"changelist", "12"}, {"baselineChangelist", "10"}, {"clientState", "0"}},
       "changelist 12 with baseline 10 in a modified client based on redacted"},
      {{{"changelist", "+7"}, {"baselineChangelist", "7"}, {"clientState", " 1\n"}},
       "changelist 7 in a mint client based on redacted"},
      {{{"changelist", "7"}, {"clientState", "00"}}, "changelist 7 with baseline 0 in a unknown client based on redacted"},
      {{{"clientState", "10"}, {"clientBase", "//depot/x"}}, "changelist 0 in a unknown client based on //depot/x"},
      {{{"workspaceName", "ws"}, {"workspaceSnapshot", "42"}},
       "changelist 0 in a unknown client based on redacted in Wexel workspace ws at snapshot 42"},
  };
  for (const Case& c : cases) {
    testonly::initWith(c.stamps);
    EXPECT_EQ(ClientInfo(), c.want);
  }
}

TEST(BuildTest, SummaryLines) {
  const Toolchain tc = toolchain();
  // These three expectations tie the test to a g++ build for 64-bit x86 Linux. The version text
  // differs between compilers, so it is taken from toolchain() instead of being written out.
  EXPECT_EQ(tc.os, "linux");
  EXPECT_EQ(tc.arch, "amd64");
  EXPECT_EQ(tc.compiler, "g++");
  const std::string with = " with g++ " + tc.version + " for linux/amd64\n";

  testonly::initWith({});
  EXPECT_EQ(Summary(""),
            "Built on Dec 31 1969 16:00:00 -0800 (0)\n"
            " at redacted@redacted:.\n"
            " as unknown\n" +
                with +
                " from changelist 0 in a unknown client based on redacted\n"
                "Build tool: unknown\n"
                "Build target: unknown\n"
                "Build id: unknown\n"
                "Build CXXFLAGS: unknown\n"
                "Built with PGO profile: unknown\n"
                "Built with C++ Protobuf OFS overrides: unknown\n");

  testonly::initWith({{"buildLabel", "rc1"},
                      {"buildTimestamp", "9223372036854775807"},
                      {"buildTarget", "tools/encoder:encoder"},
                      {"buildTool", "CMake"}});
  const std::string summary = Summary("  ");
  std::vector<std::string> lines;
  // Collects only text that ends in a newline, so a last line without one would be missing from
  // the count.
  for (std::size_t start = 0, end; (end = summary.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(summary.substr(start, end - start));
  }
  // The label adds its line to the usual eleven and moves those after it down by one.
  ASSERT_EQ(lines.size(), 12u) << summary;
  for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("  ")) << line;
  // Two spaces of prefix plus the one these four lines bring along.
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(lines[i].starts_with("   ")) << lines[i];
  // The seconds straight from the stamp, exact at the end of the range.
  EXPECT_TRUE(lines[0].ends_with(" (9223372036854775807)")) << lines[0];
  EXPECT_EQ(lines[2], "   as tools/encoder:encoder");
  EXPECT_EQ(lines[5], "  Build label: rc1");
  EXPECT_EQ(lines[6], "  Build tool: CMake");
  EXPECT_EQ(lines[7], "  Build target: tools/encoder:encoder");
}

}  // namespace
}  // namespace base::build
