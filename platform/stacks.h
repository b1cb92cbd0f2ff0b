// Call stacks of the running program: the calling thread's stack as text,
// its return addresses, a frame walk that reports inlined calls as frames of
// their own, and the lookup of the call site a given number of levels up.
//
// Levels are counted as the source code calls: a call that the compiler
// expanded inline still counts as one level. This relies on the build's
// frame pointers, disabled sibling calls and debug information, with source
// paths recorded relative to the source root ("base/flag/flag.cc").
//
// Function names come in the program's module form: the import path of the
// module, ".", then the function's name within it. A module's import path is
// "varkel3/" followed by its source file's directory relative to the source
// root ("varkel3/base/flag"), except the directory that holds main(), whose
// import path is "main". The name within the module is built from the
// demangled C++ name (namespaces dropped, "::" between a class and its
// member written ".", a lambda written "<enclosing function>.func<N>");
// frames outside the source tree (C library, C++ library, system headers)
// are named "runtime.<name>". The exact rules are written down once, above
// moduleFunctionName in stacks_posix.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Reads the program's own debug information and prepares every table that
// the functions below need, so that the fault path (platform/signals.h) can
// later write a stack from inside a signal handler. Called once by the
// start-up function; calling the functions below earlier works, only slower
// on first use.
void prepareStacks();

// The calling thread's stack as text, written into `buffer`; returns the
// number of bytes written. A text longer than the buffer is cut at the
// buffer's end (then the return value equals size). Layout:
//
//   thread 4711 [running]:
//   varkel3/base/flag.parseBool(...)
//   \tbase/flag/flag.cc:120
//   varkel3/base/flag.Bool()
//   \tbase/flag/flag.cc:131 +0x1c
//   main.run()
//   \ttools/encoder/main.cc:57 +0x9a
//   runtime.__libc_start_call_main()
//   \tpc=0x7f0c1e02924a
//
// a header line naming the thread and its state, then two lines per frame,
// innermost first: the function, "()" for a real frame and "(...)" for a
// call expanded inline into the frame below it; then a tab and the source
// position, with " +0x<offset of the return address in the function>" on
// real frames, or "pc=0x<address>" where no position is known. Every line
// ends with "\n". The first frame listed is stackText's own caller:
// stackText never lists itself. Allocates nothing; takes the module's lookup
// lock, so not for signal handlers (the fault path writes its stack with a
// lock-free form of its own).
size_t stackText(char* buffer, size_t size);

// A call stack taken now and written as text later, or never: capturing
// costs a walk of the frame pointers, and the names are looked up only when
// the text is written.
struct StackCapture {
  int64_t threadId = 0;
  std::vector<uintptr_t> returnAddresses;
};

// The calling thread's stack, its first frame captureStack's caller (the
// frames stackText would list if called in its place).
StackCapture captureStack();

// The text of a capture in stackText's layout, written into `buffer` and cut
// at its end as stackText's is; returns the number of bytes written. Not for
// signal handlers.
size_t stackTextOf(const StackCapture& capture, char* buffer, size_t size);

// The qualified name under which stackText would appear in its own output,
// for callers that probe the layout.
inline constexpr const char* kStackTextFunctionName = "varkel3/platform.stackText";

// The return addresses of the calling thread, innermost first, after passing
// over `skip` levels (0: the first address is the one returning into
// returnAddresses' caller). Writes at most buffer.size() entries and returns
// the number written; a deeper stack is cut. When the levels passed over end
// inside a run of calls expanded inline at one address, the first entry
// carries the number of inlined levels already passed in its top byte;
// walkFrames honours it. Treat the entries as opaque outside this module.
size_t returnAddresses(std::span<uintptr_t> buffer, int skip);

// One frame of the frame walk.
struct Frame {
  std::string function;  // module form; "?" when the address has no symbol
  std::string file;      // source path as recorded by the build, "" when unknown
  int line = 0;          // 0 when unknown
  uintptr_t pc = 0;      // return address - 1, inside the call; inlined frames share it
  uintptr_t entry = 0;   // entry address of the real function holding pc; 0 when unknown
  int inlineIndex = 0;   // 0: innermost function at pc; higher: the callers inlined at the same pc
  bool real = false;     // the frame has a function record of its own (not inlined)
};

// The frames that `returnAddressesList` stands for, innermost first: each
// return address gives the functions inlined at it, innermost first, then
// its real function. Results are cached per address; safe from any thread.
std::vector<Frame> walkFrames(std::span<const uintptr_t> returnAddressesList);

// The frame `depth` levels above the caller of callerFrame (0: the caller
// itself, 1: its caller, ...), counting inlined calls as levels. Null when
// the stack is not that deep or the site cannot be read. The frame lives in
// a process-wide cache for the rest of the process; (pc, inlineIndex)
// identifies the call site. Safe from any thread.
const Frame* callerFrame(int depth);

// Up to `count` frames from `depth` levels above the caller of callerFrames
// outward, as callerFrame would give them one by one, from one capture.
std::vector<const Frame*> callerFrames(int depth, size_t count);

// Whether `function` (module form) belongs to the run-time support below the
// program: the C and C++ libraries and code from system headers.
bool isRuntimeFunction(std::string_view function);

// The module form of a function: `symbol` is its linkage (mangled) name or
// its plain name, `file` its source file as the debug information records
// it. A file outside the source tree (absolute, or climbing out with "../",
// or unknown) gives the run-time form. For the frame walk and its tests.
std::string moduleFunctionName(std::string_view symbol, std::string_view file);

// The id of the calling thread as the system numbers it (the value the
// stack text's header shows).
int64_t currentThreadId();

// The stacks of every thread of the process as text, each in stackText's
// layout, separated by an empty line, the calling thread's first. Another
// thread is reached by a signal that makes it write its own stack; a thread
// that blocks the signal or does not answer within a second is listed with
// its header and "\t(stack not available)". Not for signal handlers.
std::string allThreadsStackText();

namespace testonly {
// The frames at one return address, read afresh without the cache: what a
// first lookup costs. For benchmarks.
std::vector<Frame> symboliseUncached(uintptr_t returnAddress);
}  // namespace testonly

}  // namespace platform
