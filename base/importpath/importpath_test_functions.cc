#include "base/importpath/importpath_test_functions.h"

#include "base/importpath/importpath.h"

namespace base::importpath::testfn {
namespace {

[[gnu::always_inline]] inline Names inlinedHelper(int frameCount) {
  return Names{ImportPath(frameCount), FunctionName(frameCount)};
}

}  // namespace

Names freeFunction() { return Names{ImportPath(1), FunctionName(1)}; }

Names Widget::method() { return Names{ImportPath(1), FunctionName(1)}; }

Names viaLambda() {
  // Kept out of line: an inlined lambda's frame carries only its plain name
  // "operator()" in the debug information.
  auto named = []() __attribute__((noinline)) { return Names{ImportPath(1), FunctionName(1)}; };
  return named();
}

Names viaInlined() { return inlinedHelper(1); }

Names callerOfInlined() { return inlinedHelper(2); }

[[gnu::noinline]] Names nested(int depth, int frameCount) {
  if (depth > 0) {
    Names n = nested(depth - 1, frameCount);
    return n;
  }
  return Names{ImportPath(frameCount), FunctionName(frameCount)};
}

}  // namespace base::importpath::testfn
