// The start-up as the program runs it, and flags declared from the main
// module: this directory holds main(), so its free functions' import path is
// "main", and only that may declare "v" and "version" again.
#include "tools/encoder/start_up.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/demangle/demangle.h"
#include "base/flag/flag.h"
#include "base/varkel/varkel.h"
#include "platform/console.h"
#include "platform/executable.h"
#include "platform/exit.h"
#include "platform/hook_slots.h"

namespace encoder {
namespace {

namespace flag = base::flag;

// Runs the whole start-up with `args` and checks what it set up; ends the
// process with 0 when all holds, else 1 after saying what did not.
[[noreturn]] void startUpAndCheck(std::vector<std::string> args, const std::string& wantName) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  startUp(argv);
  std::string wrong;
  if (flag::processFlagSet().name() != wantName) wrong += "set named " + flag::processFlagSet().name() + "; ";
  if (!flag::processFlagSet().formal().contains("undefok")) wrong += "no undefok; ";
  // The flush registry's two and the levelled logger's banner hook.
  if (base::varkel::testonly::initFuncs().size() != 3) wrong += "not three start-up hooks; ";
  if (!platform::registeredExitFunction()) wrong += "no process exit function; ";
  if (base::varkel::Initialized()) wrong += "marked initialised; ";
  if (platform::setDialHook([](const std::string&, const std::string&) { return core::Error(); }).ok()) {
    wrong += "dial hook slot left empty; ";
  }
  if (!wrong.empty()) (void)platform::writeStandardError(wrong + "\n");
  platform::exitProcess(wrong.empty() ? 0 : 1);
}

TEST(StartUpTest, FlagSetIsNamedByTheProgramPath) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(startUpAndCheck({"./some/encoder", "ignored"}, "./some/encoder"), ::testing::ExitedWithCode(0), "^$");
  auto self = platform::executablePath();
  ASSERT_TRUE(self.ok());
  EXPECT_EXIT(startUpAndCheck({}, *self), ::testing::ExitedWithCode(0), "^$");
}

class MainModuleFlagsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool once = [] {
      base::demangle::Init();
      flag::Init("prog");
      return true;
    }();
    (void)once;
  }
};

void declareVersion(bool value, const char* usage) { flag::Bool("version", value, usage); }

class LevelValue final : public flag::Value {
 public:
  std::any Get() const override { return 0; }
  core::Error Set(std::string_view) override { return core::Error(); }
  std::string String() const override { return "0"; }
};
LevelValue firstV, secondV;

void declareV(flag::Value& v) { flag::Var(v, "v", "verbosity"); }

TEST_F(MainModuleFlagsTest, VAndVersionDeclaredAgainFromMainReplaceTheFirst) {
  declareVersion(false, "first");
  declareVersion(true, "second");
  const flag::Flag& version = flag::processFlagSet().formal().at("version");
  EXPECT_EQ(version.Usage, "second");
  EXPECT_EQ(version.DefValue, "true");
  EXPECT_EQ(version.ImportPath, "main");
  EXPECT_EQ(version.metadata.registeringFunction, "main.declareVersion");
  EXPECT_TRUE(version.Important);

  declareV(firstV);
  declareV(secondV);
  EXPECT_EQ(flag::processFlagSet().formal().at("v").value, &secondV);
}

// Out of line: an inlined method of a class with internal linkage carries
// only its plain name in the debug information, without the class.
struct MainDeclarer {
  [[gnu::noinline]] void declare(flag::Value& v) { flag::Var(v, "v", "verbosity"); }
};

void declareUndefok() { flag::String("undefok", "", "again"); }

void declareVTwiceInto(flag::FlagSet& set, flag::Value& a, flag::Value& b) {
  set.declareFlag(&a, "v", "first");  // the declarer of both is this function's caller
  set.declareFlag(&b, "v", "second");
}
void declareIntoOtherSet() {
  auto set = flag::NewFlagSet("other", 0);
  declareVTwiceInto(*set, firstV, secondV);
}

TEST_F(MainModuleFlagsTest, OtherRedefinitionsFromMainStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto twice = [](const std::string& m) { return ::testing::Eq(m + "\n" + m + "\n"); };
  // A method of the main module is "main.MainDeclarer", not "main".
  EXPECT_EXIT(
      {
        declareV(firstV);
        MainDeclarer().declare(secondV);
      },
      ::testing::ExitedWithCode(2),
      twice("prog flag redefined: v first defined at: \"main\" redefined at: \"main.MainDeclarer\""));
  EXPECT_EXIT(declareUndefok(), ::testing::ExitedWithCode(2),
              twice("prog flag redefined: undefok first defined at: \"varkel3/base/flag\" redefined at: \"main\""));
  // Only the process flag set lets "v" be declared again.
  EXPECT_EXIT(declareIntoOtherSet(), ::testing::ExitedWithCode(2),
              twice("other flag redefined: v first defined at: \"main\" redefined at: \"main\""));
}

}  // namespace
}  // namespace encoder
