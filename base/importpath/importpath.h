// Naming a function on the current call stack: the import path of the
// module that holds it and its full name.
//
// Names come in the program's module form (platform/stacks.h): the import
// path, ".", then the name within the module, "varkel3/base/flag.Bool" or
// "main.run". Names that another compiler wrote in its encoded form
// ("varkel3_1base_1flag.Bool") are recognised and decoded
// (base/demangle).
//
// Frame counts say how far up the stack the named function lies, counted
// from the operation itself: 0 is ImportPath (or FunctionName), 1 its
// caller, and so on; a call expanded inline still counts as one frame.
// Both operations may be called from any thread; neither keeps anything
// between calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base::importpath {

// The import path of the chosen frame's function: for a start-up function
// ("p.init", "p.init.3") the text before ".init", otherwise the text
// before the last "."; so a method keeps its class ("varkel3/a/b.T") and a
// function defined inside another gives the enclosing function's full
// name. "???" for a frame beyond the top of the stack or a name without ".".
std::string ImportPath(int frameCount);

// The full name of the chosen frame's function, encoded names decoded, and
// every ".." folded into "."; "???" beyond the top of the stack.
std::string FunctionName(int frameCount);

// Whether `name`, which holds ".init" at `position`, names a module
// start-up function: nothing after ".init", or ".ializers", or "." or
// U+00B7 followed by decimal digits only.
bool isInitFunction(std::string_view name, std::size_t position);

// Whether `name` is in the encoded form: one of the demangler's prefixes,
// a name ending in "..import", or the encoded main initialiser.
bool isEncodedPath(std::string_view name);

// The import path that an encoded name stands for.
std::string encodedImportPath(std::string_view name);

// The other compiler's fixed symbol for the main module's start-up function.
inline constexpr std::string_view kEncodedMainInit = "__v3_init_main";

// The steps of ImportPath and FunctionName after the stack has been read,
// on names given: the choice among the names of (at most five) frames,
// innermost first ("???" for none), and the cuts and folds of the chosen
// name.
std::string chooseFrameName(const std::vector<std::string>& names);
std::string importPathOf(std::string_view name);
std::string functionNameOf(std::string_view name);

}  // namespace base::importpath
