/*
 * Checks the boolean and integer parsers, the value kinds, and the record that a declaration
 * leaves in the process flag set. The fixture starts the demangler and the flag module once; the
 * tests then share that one set, in which a declared name stays for good. Declarations go through
 * small helpers, because the declarer is found by counting stack frames. Second declarations end
 * the process, so they run in death test children and leave the parent's set as it was.
 */
#include "base/flag/flag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/demangle/demangle.h"
#include "core/format/format.h"
#include "platform/console.h"

namespace base::flag {
namespace {

constexpr const char* kProgram = "/opt/prog/bin/encoder";

class FlagTest : public ::testing::Test {
 protected:
  // GoogleTest may run suite set-up again in one process, as with --gtest_repeat, so the local
  // static holds both start-up steps to one run. The demangler goes first because Init already
  // declares "undefok", and recording its declarer puts a function name through the encoded-name
  // check.
  static void SetUpTestSuite() {
    static bool once = [] {
      demangle::Init();
      Init(kProgram);
      return true;
    }();
    (void)once;
  }
};

TEST_F(FlagTest, ParseBoolTakesExactlyTheTwelveWords) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto r = parseBool(yes);
    ASSERT_TRUE(r.ok()) << yes;
    EXPECT_TRUE(*r) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto r = parseBool(no);
    ASSERT_TRUE(r.ok()) << no;
    EXPECT_FALSE(*r) << no;
  }
  for (const char* bad : {"", "yes", "no", "tRUE", "TRue", " true", "true ", "2", "on"}) {
    auto r = parseBool(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().message().find(core::quote(bad)), std::string::npos) << r.error().message();
  }
}

TEST_F(FlagTest, ParseIntSyntaxAndRange) {
  enum Outcome { kOk, kSyntax, kRange };
  struct Case {
    std::string text;
    int64_t value;
    Outcome outcome;
  };
  // A leading 0 selects octal, so "017" is 1*8+7 = 15, "08" has a digit outside the base, and in
  // "0_7" the 0 is a prefix that an underscore may follow. The limits differ by sign: the
  // magnitude 2^63 fits only with a minus, so without one it is clamped to INT64_MAX.
  const std::vector<Case> cases = {
      {"0", 0, kOk},
      {"-0", 0, kOk},
      {"+5", 5, kOk},
      {"42", 42, kOk},
      {"0x1F", 31, kOk},
      {"0X1f", 31, kOk},
      {"0o17", 15, kOk},
      {"0O17", 15, kOk},
      {"017", 15, kOk},
      {"00", 0, kOk},
      {"0b101", 5, kOk},
      {"0B11", 3, kOk},
      {"1_000", 1000, kOk},
      {"0x_ff", 255, kOk},
      {"0_7", 7, kOk},
      {"-0x10", -16, kOk},
      {"9223372036854775807", INT64_MAX, kOk},
      {"-9223372036854775808", INT64_MIN, kOk},
      {"0x7fffffffffffffff", INT64_MAX, kOk},
      {"1__0", 0, kSyntax},
      {"_1", 0, kSyntax},
      {"1_", 0, kSyntax},
      {"0x_", 0, kSyntax},
      {"-_1", 0, kSyntax},
      {"", 0, kSyntax},
      {"-", 0, kSyntax},
      {"0x", 0, kSyntax},
      {"0b102", 0, kSyntax},
      {"08", 0, kSyntax},
      {"1e3", 0, kSyntax},
      {" 1", 0, kSyntax},
      {"1 ", 0, kSyntax},
      {"--1", 0, kSyntax},
      {"99999999999999999999x", 0, kSyntax},  // bad syntax wins over the range
      {"9223372036854775808", INT64_MAX, kRange},
      {"-9223372036854775809", INT64_MIN, kRange},
      {"0x8000000000000000", INT64_MAX, kRange},
      {"-0x8000000000000001", INT64_MIN, kRange},
      {"123456789012345678901234567890", INT64_MAX, kRange},
  };
  for (const Case& c : cases) {
    ParsedInt p = parseInt(c.text);
    EXPECT_EQ(p.value, c.value) << c.text;
    const std::string& m = p.error.message();
    switch (c.outcome) {
      case kOk: EXPECT_TRUE(p.error.ok()) << c.text << ": " << m; break;
      case kSyntax: EXPECT_NE(m.find("invalid syntax"), std::string::npos) << c.text << ": " << m; break;
      case kRange: EXPECT_NE(m.find("out of range"), std::string::npos) << c.text << ": " << m; break;
    }
    if (!p.error.ok()) {
      EXPECT_NE(m.find(core::quote(c.text)), std::string::npos) << m;
    }
  }
}

TEST_F(FlagTest, FailedSetsKeepTheParseResult) {
  // Starts as true, so that the false left by the failed parse differs from a variable that was
  // not written.
  bool b = true;
  boolValue bv(&b);
  EXPECT_FALSE(bv.Set("yes").ok());
  EXPECT_FALSE(b);
  EXPECT_TRUE(bv.Set("T").ok());
  EXPECT_TRUE(b);
  EXPECT_EQ(bv.String(), "true");

  // 7 is neither 0 nor a limit, so each failed Set below shows its own write: 0 for bad syntax,
  // then INT64_MIN for a number below the range.
  int64_t i = 7;
  intValue iv(&i);
  EXPECT_FALSE(iv.Set("1__0").ok());
  EXPECT_EQ(i, 0);
  EXPECT_FALSE(iv.Set("-99999999999999999999").ok());
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_EQ(iv.String(), "-9223372036854775808");
  // any_cast throws unless the stored type is exactly int64_t, so this also fixes the type that
  // Get hands out.
  EXPECT_EQ(std::any_cast<int64_t>(iv.Get()), INT64_MIN);
}

TEST_F(FlagTest, StringListSplitsAtEveryComma) {
  std::vector<std::string> list{"x"};
  stringListValue lv(&list);
  EXPECT_TRUE(lv.Set("a,,b").ok());
  // Two commas make three items: empty ones are kept, and the earlier "x" is gone because Set
  // replaces the list.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(lv.String(), "a,,b");
  EXPECT_TRUE(lv.Set(" a , b").ok());
  EXPECT_EQ(list, (std::vector<std::string>{" a ", " b"}));
  EXPECT_TRUE(lv.Set("a,").ok());
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));
  EXPECT_TRUE(lv.Set("").ok());
  EXPECT_EQ(list, (std::vector<std::string>{""}));
  EXPECT_EQ(lv.String(), "");
  // An empty list and a list of one empty item have the same text, so passing String's result back
  // to Set does not restore an empty list.
  list.clear();
  EXPECT_EQ(lv.String(), "");
}

// A value of the declarer's own, for Var.
class CountValue final : public Value {
 public:
  std::any Get() const override { return n; }
  core::Error Set(std::string_view) override { return core::Error(); }
  // The prefix sets this text apart from what intValue prints, so a recorded default of "count=3"
  // shows that this String was called.
  std::string String() const override { return "count=" + std::to_string(n); }
  int n = 3;
};

// At namespace scope because the process set keeps a pointer to it until the program ends.
CountValue counted;
bool boolVariable = true;

// The declarer: a free function of this module, so that its import path is
// the module's and its name is this function's.
void declareEachKind() {
  // Each operation is called directly from here; a helper in between would become the recorded
  // declarer. The names go into the process set, so this function can run only once per process.
  Bool("t_bool", true, "a bool");
  BoolVar(boolVariable, "t_boolvar", false, "a bool variable");
  Int("t_int", -12, "an int");
  String("t_string", "text", "a string");
  StringList("t_list", {"a", "b"}, "a list");
  Var(counted, "t_var", "own value");
}

// A method as declarer: its import path keeps the class, which tells the
// declarer's frame from the declaration operation's. Out of line: an
// inlined method of a class with internal linkage carries only its plain
// name in the debug information, without the class.
struct Declarer {
  [[gnu::noinline]] void declare() { Int("t_method", 1, "from a method"); }
};

TEST_F(FlagTest, DeclarationsRecordTheirDeclarerAndDefault) {
  const auto& formal = processFlagSet().formal();
  EXPECT_EQ(processFlagSet().name(), kProgram);
  EXPECT_EQ(processFlagSet().errorHandling(), 1);

  const Flag& undefok = formal.at("undefok");
  EXPECT_EQ(undefok.DefValue, "");
  EXPECT_EQ(undefok.Usage.size(), 220u);
  EXPECT_TRUE(undefok.Usage.starts_with("comma-separated list of flag names"));
  // Init declares this flag itself, so the module's own start-up step is recorded as the declarer.
  EXPECT_EQ(undefok.ImportPath, "varkel3/base/flag");
  EXPECT_EQ(undefok.metadata.registeringFunction, "varkel3/base/flag.Init");
  EXPECT_FALSE(undefok.Important);

  declareEachKind();
  EXPECT_FALSE(boolVariable);  // BoolVar stores the default first
  struct Case {
    std::string name, defValue;
  };
  for (const Case& c : {Case{"t_bool", "true"}, Case{"t_boolvar", "false"}, Case{"t_int", "-12"},
                        Case{"t_string", "text"}, Case{"t_list", "a,b"}, Case{"t_var", "count=3"}}) {
    const Flag& f = formal.at(c.name);
    EXPECT_EQ(f.Name, c.name);
    EXPECT_EQ(f.DefValue, c.defValue) << c.name;
    EXPECT_EQ(f.ImportPath, "varkel3/base/flag") << c.name;
    EXPECT_EQ(f.metadata.registeringFunction, "varkel3/base/flag.declareEachKind") << c.name;
    EXPECT_FALSE(f.Hidden);
    EXPECT_FALSE(f.Important);
  }
  EXPECT_EQ(formal.at("t_var").value, &counted);
  Declarer().declare();
  EXPECT_EQ(formal.at("t_method").ImportPath, "varkel3/base/flag.Declarer");
  EXPECT_EQ(formal.at("t_method").metadata.registeringFunction, "varkel3/base/flag.Declarer.declare");
  EXPECT_EQ(formal.at("t_int").Usage, "an int");

  // Later changes of a value leave the recorded default as it was.
  EXPECT_TRUE(formal.at("t_int").value->Set("5").ok());
  EXPECT_TRUE(formal.at("undefok").value->Set("x,y").ok());
  EXPECT_EQ(formal.at("t_int").value->String(), "5");
  EXPECT_EQ(formal.at("t_int").DefValue, "-12");
  EXPECT_EQ(formal.at("undefok").DefValue, "");
}

// The pattern is anchored at both ends: "main." fails because at least one character must follow
// the dot, and "a/main" because nothing may stand before "main".
TEST_F(FlagTest, MainModulePattern) {
  for (const char* yes : {"main", "main.x", "main.Widget"}) EXPECT_TRUE(matchesMainModule(yes)) << yes;
  for (const char* no : {"main.", "mainx", "a/main", "", "xmain", "varkel3/main"}) {
    EXPECT_FALSE(matchesMainModule(no)) << no;
  }
}

// Both declarations come from this function, so the message shows the same import path twice.
void declareTwice(std::string_view name) {
  Bool(name, false, "first");
  Bool(name, true, "second");
}

// Stands where a public declaration operation would, so that the declarer
// is declareTwiceInto.
[[gnu::noinline]] void declareInto(FlagSet& set, Value& value, std::string_view name) {
  // Counted from the ImportPath lookup as 0, declareFlag is 1, this function 2 and its caller 3,
  // the level recorded as declarer.
  set.declareFlag(&value, name, "usage");
}

void declareTwiceInto(FlagSet& set, std::string_view name) {
  // The set keeps a pointer to va after the first declaration. Locals are enough only because the
  // second declaration ends the process before they go out of scope.
  bool a = false, b = false;
  boolValue va(&a), vb(&b);
  declareInto(set, va, name);
  declareInto(set, vb, name);
}

TEST_F(FlagTest, RedefinitionStopsWithStatusTwo) {
  // The threadsafe style runs the test binary anew for each death test, so the child goes through
  // suite set-up itself before it reaches the statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Written by the set, then again by the stop.
  const std::string m = std::string(kProgram) +
                        " flag redefined: dup first defined at: \"varkel3/base/flag\" redefined at: "
                        "\"varkel3/base/flag\"";
  // Eq compares the whole of standard error, so any further output in the child fails the test.
  // The process set has been given no output, so its own line arrives there too.
  EXPECT_EXIT(declareTwice("dup"), ::testing::ExitedWithCode(2), ::testing::Eq(m + "\n" + m + "\n"));
  // "v" and "version" only from the main module.
  for (const char* allowedFromMainOnly : {"v", "version"}) {
    const std::string mv = std::string(kProgram) + " flag redefined: " + allowedFromMainOnly +
                           " first defined at: \"varkel3/base/flag\" redefined at: \"varkel3/base/flag\"";
    EXPECT_EXIT(declareTwice(allowedFromMainOnly), ::testing::ExitedWithCode(2),
                ::testing::Eq(mv + "\n" + mv + "\n"));
  }
  // Any other set refuses every second declaration and writes to its output.
  EXPECT_EXIT(
      {
        auto set = NewFlagSet("other", 0);
        set->setOutput([](std::string_view line) { (void)platform::writeStandardError("output: " + std::string(line) + "\n"); });
        declareTwiceInto(*set, "v");
      },
      ::testing::ExitedWithCode(2),
      ::testing::Eq("output: other flag redefined: v first defined at: \"varkel3/base/flag\" redefined at: "
                    "\"varkel3/base/flag\"\n"
                    "other flag redefined: v first defined at: \"varkel3/base/flag\" redefined at: "
                    "\"varkel3/base/flag\"\n"));
}

}  // namespace
}  // namespace base::flag
