#include "base/log/verbosity.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

namespace base::log {
namespace {

constexpr Level kMax = std::numeric_limits<Level>::max();
constexpr Level kMin = std::numeric_limits<Level>::min();

TEST(LevelValue, DecimalTextsClampedTo32Bits) {
  struct Case {
    std::string_view text;
    Level want;  // the level afterwards; 7 means the text was rejected
  };
  const Case cases[] = {
      {"3", 3},
      {"+2", 2},
      {"-1", -1},
      {"2147483647", kMax},
      // 2^31 and 2^32 + 2 would wrap to a negative level and a small one.
      {"2147483648", kMax},
      {"4294967298", kMax},
      {"9223372036854775807", kMax},
      {"-4294967298", kMin},
      {"9223372036854775808", 7},
      {"2 ", 7},
      {"0x2", 7},
      {"", 7},
  };
  for (const Case& c : cases) {
    verboseFlags v;
    ASSERT_FALSE(v.level().Set("7"));
    const core::Error e = v.level().Set(c.text);
    EXPECT_EQ(e.ok(), c.want != 7) << c.text;
    EXPECT_EQ(v.level().get(), c.want) << c.text;
    EXPECT_EQ(v.level().String(), std::to_string(c.want)) << c.text;
  }
}

TEST(Enabled, WithoutPatternsOnlyTheGlobalLevelAndNoStack) {
  verboseFlags v;
  EXPECT_TRUE(v.enabled(0, 0));
  EXPECT_TRUE(v.enabled(0, -1));
  EXPECT_FALSE(v.enabled(0, 1));
  // A depth beyond any stack would answer false if the stack were looked at.
  EXPECT_TRUE(v.enabled(100000, 0));
  ASSERT_FALSE(v.level().Set("3"));
  EXPECT_TRUE(v.enabled(0, 3));
  EXPECT_FALSE(v.enabled(0, 4));
}

TEST(VModule, SyntaxReplacesAllOrNothing) {
  struct Case {
    std::string_view text;
    bool ok;
    std::string_view string;  // String afterwards (after "old=1" was set)
  };
  const Case cases[] = {
      {"", true, ""},
      {",", true, ""},
      {",,,", true, ""},
      {"a=1,,b=2,", true, "a=1,b=2"},
      {"b=1,a/x=+2", true, "b=1,a/x=2"},
      {"a=-1", true, "a=-1"},
      {"big=2147483648", true, "big=2147483647"},
      {"a=1,b", false, "old=1"},
      {"a=1=2", false, "old=1"},
      {"=1", false, "old=1"},
      {"a=", false, "old=1"},
      {"a=x", false, "old=1"},
      {"a= 1", false, "old=1"},
      {"a=99999999999999999999", false, "old=1"},
  };
  for (const Case& c : cases) {
    verboseFlags v;
    vModuleFlag flag(&v);
    ASSERT_FALSE(flag.Set("old=1"));
    const core::Error e = flag.Set(c.text);
    EXPECT_EQ(e.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(e.message(), "syntax error: expect comma-separated list of filename=N");
    }
    EXPECT_EQ(flag.String(), c.string) << c.text;
  }
  EXPECT_EQ(vModuleFlag(nullptr).String(), "");
}

TEST(VModule, FirstMatchingPatternGivesTheLevel) {
  struct Case {
    std::string_view patterns;
    std::string_view file;  // as the build records it
    Level want;             // the global level is 4
  };
  const Case cases[] = {
      {"log_flags=2,log*=5", "base/log/log_flags.cc", 2},
      {"log_flags=2,log*=5", "base/log/logger.h", 5},
      {"log_flags=2,log*=5", "base/flag/flag.cc", 4},
      {"varkel3/base/*=3", "base/log/deep/x.cc", 3},
      {"varkel3/base/*=3", "tools/encoder/main.cc", 4},
      {"base/*=3", "base/log/x.cc", 4},  // every path starts with varkel3/
      {"varkel3/base/log/x=3", "base/log/x.cc", 3},
      {"varkel3/base/log/x=3", "base/log/x.cc.in", 4},
      {"varkel3/base/log/x=3", "other/base/log/x.cc", 4},
      {"[ab]=1", "dir/[ab].cc", 1},
      {"[ab]=1", "dir/a.cc", 4},
      {"a=-1", "dir/a.cc", -1},
      {"x?z=6", "dir/xyz.h", 6},
      {"x.cc=6", "dir/x.cc", 4},  // the extension is gone before matching
  };
  uintptr_t pc = 0x1000;
  for (const Case& c : cases) {
    verboseFlags v;
    ASSERT_FALSE(v.level().Set("4"));
    ASSERT_FALSE(v.setPatterns(c.patterns));
    EXPECT_EQ(v.levelForPC(SiteKey{++pc, 0}, c.file), c.want) << c.patterns << " " << c.file;
  }
}

TEST(VModule, AnswersAreCachedPerSiteUntilASettingChanges) {
  verboseFlags v;
  ASSERT_FALSE(v.setPatterns("a=2"));
  const SiteKey site{0x1234, 0};
  const SiteKey inlined{0x1234, 1};  // another function inlined at the same address
  EXPECT_EQ(v.levelForPC(site, "d/a.cc"), 2);
  // The site's answer is kept: the file is not looked at again.
  EXPECT_EQ(v.levelForPC(site, "d/b.cc"), 2);
  EXPECT_EQ(v.levelForPC(inlined, "d/b.cc"), 0);
  ASSERT_FALSE(v.level().Set("1"));
  EXPECT_EQ(v.levelForPC(site, "d/b.cc"), 1);
  ASSERT_FALSE(v.setPatterns("b=5"));
  EXPECT_EQ(v.levelForPC(site, "d/b.cc"), 5);
  // A rejected setting changes nothing, the cache included.
  EXPECT_TRUE(v.setPatterns("a=1,b"));
  EXPECT_EQ(v.levelForPC(site, "d/a.cc"), 5);
}

// A frame of its own between the test and enabled.
[[gnu::noinline]] bool enabledAbove(verboseFlags& v, int depth, Level level) {
  const bool on = v.enabled(depth, level);
  asm volatile("");  // keeps the call from becoming a jump
  return on;
}

TEST(Enabled, WithPatternsTheCallersFileDecides) {
  verboseFlags v;
  ASSERT_FALSE(v.setPatterns("verbosity_test=2"));
  EXPECT_TRUE(v.enabled(0, 2));
  EXPECT_FALSE(v.enabled(0, 3));
  EXPECT_TRUE(enabledAbove(v, 1, 2));
  ASSERT_FALSE(v.setPatterns("other=2"));
  EXPECT_FALSE(v.enabled(0, 1));
  EXPECT_TRUE(v.enabled(0, 0));
  // No frame that far up: false, whatever the level.
  EXPECT_FALSE(v.enabled(100000, -5));
}

TEST(Enabled, ChangesWhileManyThreadsAsk) {
  verboseFlags v;
  ASSERT_FALSE(v.setPatterns("verbosity_test=1"));
  std::atomic<bool> stop{false};
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&] {
      while (!stop.load()) {
        // Level 0 is always on here: every pattern set below gives 1 or 3.
        EXPECT_TRUE(v.enabled(0, 0));
        (void)v.enabled(0, 2);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_FALSE(v.setPatterns(i % 2 == 0 ? "verbosity_test=3" : "verbosity_test=1"));
    ASSERT_FALSE(v.level().Set(std::to_string(i % 3)));
  }
  stop.store(true);
  for (auto& t : askers) t.join();
  EXPECT_TRUE(v.enabled(0, 1));
  EXPECT_FALSE(v.enabled(0, 2));
}

TEST(FilepathMatchSimple, StarsAndQuestionMarks) {
  struct Case {
    std::string_view pattern;
    std::string_view name;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"**", "", true},
      {"?", "", false},
      {"a*", "a", true},
      {"*a", "ba", true},
      {"*a", "ab", false},
      {"a*c", "abbc", true},
      {"a*c", "abcd", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"?", "\xc3\xa9", false},  // one character of two bytes
      {"??", "\xc3\xa9", true},
      {"a*b*c", "a/x/b/y/c", true},  // "*" crosses "/"
      {"[ab]", "[ab]", true},
      {"[ab]", "a", false},
      {"a\\b", "a\\b", true},
      {"*x*x*x*x*y", std::string_view("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(filepathMatchSimple(c.pattern, c.name), c.want) << c.pattern << " / " << c.name;
}

TEST(SitePath, RootAndExtension) {
  EXPECT_EQ(sitePath("base/log/log.cc"), "varkel3/base/log/log");
  EXPECT_EQ(sitePath("base/log/log.h"), "varkel3/base/log/log");
  EXPECT_EQ(sitePath("base/log/script.js"), "varkel3/base/log/script.js");
  EXPECT_EQ(sitePath("x.cc.h"), "varkel3/x.cc");
}

}  // namespace
}  // namespace base::log
