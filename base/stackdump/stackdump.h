// The calling thread's call stack for the levelled logger: as text, ready to
// append to a message, and as return addresses for sinks that want a stack
// attached to a record.
//
// Depths count call levels above the function that called the operation: 0
// starts at that function's own frame, 1 at its caller, and so on; a call
// expanded inline still counts as one level. Every operation may be called
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/format/format.h"

namespace base::stackdump {

// Return addresses, innermost first. String() is the frame listing.
struct Stack {
  std::vector<uintptr_t> PC;
  std::string String() const;
};

// A stack as text (already cut to start at the wanted frame) and as the
// return addresses of the same frames. Passed as an argument to a log
// format, "%v" prints Text byte for byte.
struct ArgStack {
  std::string Text;
  std::vector<uintptr_t> PC;
  const std::string& String() const { return Text; }
};

// The start-up probe: decides once how many frames at the top of the
// platform's stack text belong to the capture itself. Called by the
// start-up function before any module that logs starts.
void Init();

// The stack text, header line kept, starting `depth` levels above the
// caller.
std::string CallerText(int depth);
// The return addresses starting `depth` levels above the caller.
std::vector<uintptr_t> CallerPC(int depth);
// Both of the above, for the same frames, starting `depth` levels above the
// caller of CallerWithArgs.
ArgStack CallerWithArgs(int depth);
// A Stack of CallerPC(depth + 1).
Stack Caller(int depth);

// The header line of `text`, then the text after its first `count` frames
// (two lines each); stops early at the empty line that ends a thread's
// trace and keeps it. Works in place on `text` and returns a view into it.
std::string_view pruneFrames(int count, std::string& text);

// %v and %s of an ArgStack print its Text.
core::FormatArg toFormatArg(const ArgStack& stack);

namespace testonly {
// Replaces the platform's stack text that the captures and the probe read
// (nullptr restores it). For tests of the capture's buffer handling only.
void setStackTextSource(size_t (*source)(char* buffer, size_t size));
}  // namespace testonly

}  // namespace base::stackdump
