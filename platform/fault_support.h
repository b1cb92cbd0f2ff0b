// Internal to platform/: the pieces that the stack service, the fault path
// and the thread starter share. Everything here is async-signal-safe unless
// its comment says otherwise: no allocation, no locks, no stdio.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform::internal {

// Text written into a caller's fixed buffer; what does not fit is dropped
// and `full` is set.
struct TextOut {
  char* data;
  size_t capacity;
  size_t size = 0;
  bool full = false;

  void put(std::string_view text);
  void put(char c) { put(std::string_view(&c, 1)); }
  void putDecimal(int64_t value);
  void putHex(uint64_t value);  // lower case, no prefix
};

// The return addresses of the calling thread after passing over `skip` real
// frames (0: the first entry returns into the caller of this function).
// With `fromSignalFrame`, frames are passed over up to the frame that a
// signal interrupted, which comes first; its entry is the interrupted
// instruction's address + 1, so that every entry reads as a return address.
[[gnu::noinline]] size_t captureReturnAddresses(uintptr_t* out, size_t capacity, int skip, bool fromSignalFrame);

// "thread <tid> [running]:\n".
void writeStackHeader(TextOut& out, int64_t threadId);
// The frame lines of stackText's layout for `count` return addresses.
void writeStackFrames(TextOut& out, const uintptr_t* returnAddresses, size_t count);

// The name that startThread gave the calling thread ("main" for the main
// thread once prepared, "" for a thread started elsewhere).
const char* currentThreadName();
void setCurrentThreadName(std::string_view name);

// Whether stacks can be written from a signal handler now (prepareStacks ran).
bool stacksPrepared();

// For the other threads' stacks: installs the handler of the signal that
// asks a thread for its stack. Called by prepareStacks.
void installStackRequestHandler();

}  // namespace platform::internal
