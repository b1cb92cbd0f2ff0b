/*
 * Checks caller naming in two ways: on the real stack, through helper functions whose names are
 * known, and on literal names given straight to the choosing and cutting steps. The literal cases
 * cover forms that the helpers do not produce, such as start-up functions and encoded names. The
 * fixture only starts the demangler, which the encoded-name checks go through.
 */
#include "base/importpath/importpath.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "base/demangle/demangle.h"
#include "base/importpath/importpath_test_functions.h"

namespace base::importpath {
namespace {

class ImportPathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { demangle::Init(); }
};

TEST_F(ImportPathTest, NamesRealFunctionsOfThisProgram) {
  struct Case {
    std::string what;
    testfn::Names got;
    std::string importPath, functionName;
  };
  testfn::Widget w;
  // Each call runs while the table is built, directly in the test body. The last case climbs out
  // of its helpers and must land on TestBody, so moving it into another function would change the
  // expected names.
  const std::vector<Case> cases = {
      {"free function", testfn::freeFunction(), "varkel3/base/importpath", "varkel3/base/importpath.freeFunction"},
      {"method", w.method(), "varkel3/base/importpath.Widget", "varkel3/base/importpath.Widget.method"},
      {"lambda", testfn::viaLambda(), "varkel3/base/importpath.viaLambda",
       "varkel3/base/importpath.viaLambda.func1"},
      {"inlined function", testfn::viaInlined(), "varkel3/base/importpath",
       "varkel3/base/importpath.inlinedHelper"},
      // The inlined call counts as a level of its own.
      {"caller of an inlined function", testfn::callerOfInlined(), "varkel3/base/importpath",
       "varkel3/base/importpath.callerOfInlined"},
      {"three levels up", testfn::nested(2, 4), "varkel3/base/importpath.ImportPathTest_NamesRealFunctionsOfThisProgram_Test",
       "varkel3/base/importpath.ImportPathTest_NamesRealFunctionsOfThisProgram_Test.TestBody"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.importPath, c.importPath) << c.what;
    EXPECT_EQ(c.got.functionName, c.functionName) << c.what;
  }
}

TEST_F(ImportPathTest, CountsFromItself) {
  EXPECT_EQ(FunctionName(0), "varkel3/base/importpath.FunctionName");
  EXPECT_EQ(ImportPath(0), "varkel3/base/importpath");
  EXPECT_EQ(FunctionName(1), "varkel3/base/importpath.ImportPathTest_CountsFromItself_Test.TestBody");
}

TEST_F(ImportPathTest, FramesBeyondTheStackAreUnknown) {
  // The largest int and -1 are refused before the stack is walked; the other two are valid counts
  // far beyond the depth of this test's stack.
  for (int count : {100000, 1 << 30, std::numeric_limits<int>::max(), -1}) {
    EXPECT_EQ(ImportPath(count), "???") << count;
    EXPECT_EQ(FunctionName(count), "???") << count;
  }
  // Just past the top: the count of frames above this test is not known,
  // but some count ends the stack within a few hundred levels.
  int top = 1;
  while (top < 1000 && FunctionName(top) != "???") ++top;
  // Fatal, because without a found end the next two checks would say nothing about the boundary.
  ASSERT_LT(top, 1000);
  EXPECT_EQ(ImportPath(top), "???");
  EXPECT_NE(FunctionName(top - 1), "???");
}

TEST_F(ImportPathTest, FrameChoicePrefersAnEncodedNameAboveOneWithoutSlash) {
  using V = std::vector<std::string>;
  // In the second case the scan passes "x.g" and takes the nearest encoded name, not the later
  // one; in the fourth the slash in the first name settles the choice without a scan.
  const std::vector<std::pair<V, std::string>> cases = {
      {{}, "???"},
      {{"main.f", "x.g", "varkel3_a.h", "varkel3_b.i"}, "varkel3_a.h"},
      {{"main.f", "x.g"}, "main.f"},
      {{"a/b.f", "varkel3_a.g"}, "a/b.f"},
      {{"varkel3_a.f", "varkel3_b.g"}, "varkel3_b.g"},  // even an encoded first name gives way
      {{"varkel3_a.f", "main.g"}, "varkel3_a.f"},
  };
  for (const auto& [names, want] : cases) EXPECT_EQ(chooseFrameName(names), want) << names.size();
}

TEST_F(ImportPathTest, ImportPathCuts) {
  // "a/b.init.func1" and "a/b.init.3x" are not start-up names and are cut at the last dot, which
  // keeps "init" in the path; "a/b.initx" is cut like an ordinary function.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b.init", "a/b"},
      {"a/b.init.3", "a/b"},
      {"a/b.init\xc2\xb7" "3", "a/b"},
      {"a/b.init.ializers", "a/b"},
      {"a/b.init.", "a/b"},
      {"a/b.init.\xd9\xa3", "a/b"},  // ARABIC-INDIC DIGIT THREE
      {"a/b.init.func1", "a/b.init"},
      {"a/b.init.3x", "a/b.init"},
      {"a/b.initx", "a/b"},
      {"a/b.T.M", "a/b.T"},
      {"main.main", "main"},
      {"main.T.M", "main.T"},
      {"nodot", "???"},
      {"???", "???"},
      // Encoded names.
      {"varkel3_1a_1b..import", "varkel3/a/b"},
      {"varkel3_a_b.F", "varkel3/a/b"},
      {"varkel3..z2fa..z2fb.F", "varkel3/a/b"},
      {"x..import", "x"},
      {std::string(kEncodedMainInit), "main"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(importPathOf(name), want) << name;
}

TEST_F(ImportPathTest, FunctionNameDecodesAndFolds) {
  // Decoding covers the whole name, also the part after the dot, so "F_G" comes out as "F/G".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b.glob..func1", "a/b.glob.func1"},
      {"a/b...c", "a/b..c"},
      {"a/b.F", "a/b.F"},
      {"varkel3_1a_1b..import", "varkel3/a/b.import"},
      {"varkel3_a_b.F", "varkel3/a/b.F"},
      {"varkel3_a_b.F_G", "varkel3/a/b.F/G"},
      {std::string(kEncodedMainInit), "main"},
      {"???", "???"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(functionNameOf(name), want) << name;
}

TEST_F(ImportPathTest, EncodedNameRecognition) {
  EXPECT_EQ(kEncodedMainInit.size(), 14u);
  EXPECT_TRUE(kEncodedMainInit.starts_with("__") && kEncodedMainInit.ends_with("_init_main"));
  EXPECT_TRUE(isEncodedPath("varkel3_a.F"));
  EXPECT_TRUE(isEncodedPath("varkel3..z2fa.F"));
  // The ending alone is enough, but it needs both dots: "a.import" below is refused.
  EXPECT_TRUE(isEncodedPath("a..import"));
  EXPECT_TRUE(isEncodedPath(kEncodedMainInit));
  EXPECT_FALSE(isEncodedPath("varkel3/base/flag.Bool"));
  EXPECT_FALSE(isEncodedPath("main.main"));
  EXPECT_FALSE(isEncodedPath("a.import"));
}

}  // namespace
}  // namespace base::importpath
