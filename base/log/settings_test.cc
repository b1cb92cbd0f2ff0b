/*
 * Checks how the logger's settings accept, refuse and report texts. The tests build their own
 * location lists and thresholds instead of using the process-wide ones, so no case affects
 * another. Each refused text is checked twice: for its exact message, and for leaving the earlier
 * value in place. The boolean test goes through real environment variables.
 */
#include "base/log/settings.h"

#include <gtest/gtest.h>

#include "platform/testing/scoped_env.h"

namespace base::log {
namespace {

using platform::testing::ScopedEnv;

TEST(TraceLocations, SetReplacesAllOrNothing) {
  struct Case {
    std::string_view text;
    std::string_view error;   // empty: accepted
    std::string_view string;  // String afterwards (after "old.cc:1" was set)
  };
  constexpr std::string_view kSyntax = "syntax error: expect file.cc:234";
  // "+7" comes back as "7" because String prints the parsed number, not the text. "a.cc:12,bad"
  // has a good first item, yet the old location must survive, which shows that nothing is stored
  // until every item has parsed.
  const Case cases[] = {
      {"log.cc:12,main.cc:0", "", "log.cc:12,main.cc:0"},
      {"a.cc:+7", "", "a.cc:7"},
      {"", "", ""},
      {",,", "", ""},
      {"main.cc:-1", "negative value for line", "old.cc:1"},
      {"main:12", kSyntax, "old.cc:1"},
      {"a.cc:12:3", kSyntax, "old.cc:1"},
      {"a.cc:", kSyntax, "old.cc:1"},
      {"a.cc:x", kSyntax, "old.cc:1"},
      {"a.cc: 12", kSyntax, "old.cc:1"},
      {"a.cc:12,bad", kSyntax, "old.cc:1"},
  };
  for (const Case& c : cases) {
    traceLocations locs;
    // An error converts to true, so false here means that Set succeeded. The seeded location makes
    // a wrongly changed list visible.
    ASSERT_FALSE(locs.Set("old.cc:1"));
    EXPECT_EQ(locs.Set(c.text).message(), c.error) << c.text;
    EXPECT_EQ(locs.String(), c.string) << c.text;
  }
}

TEST(TraceLocations, MatchBaseNameAndLine) {
  traceLocations locs;
  // An empty list takes the early return, before any lock.
  EXPECT_FALSE(locs.match("log.cc", 12));
  ASSERT_FALSE(locs.Set("log.cc:12,y/log.cc:13"));
  EXPECT_TRUE(locs.match("x/y/log.cc", 12));
  EXPECT_TRUE(locs.match("log.cc", 12));
  EXPECT_FALSE(locs.match("x/y/log.cc", 13));  // a location with "/" never matches
  EXPECT_FALSE(locs.match("x/y/log.cc", 11));
  // Ends in "log.cc" but is a different file: the base name must be equal, not just a matching
  // suffix.
  EXPECT_FALSE(locs.match("x/y/alog.cc", 12));
}

TEST(SeverityFlag, NamesAndNumbers) {
  struct Case {
    std::string_view text;
    int want;  // 1 means unchanged
    std::string_view error;
  };
  // Each row starts from WARNING, which is 1, so the two "warning" rows prove only that the name
  // is accepted; "FATAL" and "info" show the value moving. 256 guards against narrowing to a byte,
  // where it would become 0.
  const Case cases[] = {
      {"warning", 1, ""},
      {"Warning", 1, ""},
      {"FATAL", 3, ""},
      {"info", 0, ""},
      {"3", 3, ""},
      {"+3", 3, ""},
      {"0", 0, ""},
      {"4", 1, "Severity 4 out of range (min 0, max 3)."},
      {"256", 1, "Severity 256 out of range (min 0, max 3)."},
      {"-1", 1, "Severity -1 out of range (min 0, max 3)."},
      {"warn", 1, "ParseInt: parsing \"warn\": invalid syntax"},
      {"", 1, "ParseInt: parsing \"\": invalid syntax"},
      {"2 ", 1, "ParseInt: parsing \"2 \": invalid syntax"},
  };
  for (const Case& c : cases) {
    severityFlag threshold(logsink::Severity::WARNING);
    EXPECT_EQ(threshold.Set(c.text).message(), c.error) << c.text;
    EXPECT_EQ(static_cast<int>(threshold.get()), c.want) << c.text;
    // String gives the number even when the threshold was set by name: "FATAL" reads back as "3".
    EXPECT_EQ(threshold.String(), std::to_string(c.want)) << c.text;
  }
}

TEST(EnvBool, UnsetEmptyAndTheAcceptedWords) {
  const std::string name = "VARKEL_SETTINGS_TEST_BOOL";
  {
    ScopedEnv unset(name, std::nullopt);
    EXPECT_FALSE(envBool(name));
  }
  struct Case {
    std::string_view text;
    bool want;
  };
  // Only accepted words can be listed, as any other text would end the test process. The empty
  // text is set but still false, like the unset variable above.
  const Case cases[] = {{"", false},     {"1", true},      {"t", true},     {"T", true},
                        {"TRUE", true},  {"true", true},   {"True", true},  {"0", false},
                        {"f", false},    {"F", false},     {"FALSE", false}, {"false", false},
                        {"False", false}};
  for (const Case& c : cases) {
    ScopedEnv set(name, std::string(c.text));
    EXPECT_EQ(envBool(name), c.want) << c.text;
  }
}

}  // namespace
}  // namespace base::log
