// Functions of known shape, each naming itself (or its caller) through
// ImportPath and FunctionName, for the caller-naming tests. In a file of
// their own so that the test file's functions do not stand in between.
#pragma once

#include <string>

namespace base::importpath::testfn {

struct Names {
  std::string importPath;
  std::string functionName;
};

// Each gives the names of frame 1 (the function itself) unless said
// otherwise.
Names freeFunction();
class Widget {
 public:
  Names method();
};
Names viaLambda();      // names the lambda it calls
Names viaInlined();     // names the function inlined into it
Names callerOfInlined();  // frame 2 from the inlined function: viaInlined's sibling
Names nested(int depth, int frameCount);  // `depth` more levels of itself first

}  // namespace base::importpath::testfn
