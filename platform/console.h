// The process's standard streams and identity, as the rest of the program
// sees them. Reads and writes retry interrupted calls and wait (poll) on a
// descriptor that came with O_NONBLOCK set, so neither is ever mistaken for
// a failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/error/error.h"

namespace platform {

// First step of the process: records which of descriptors 0, 1 and 2 were
// open and opens the null device on each closed one, so that no socket or
// file opened later can become standard output or standard error. Also makes
// a write to a closed pipe fail with an error instead of killing the process.
void prepareStandardStreams();
// Whether descriptor `fd` (0, 1 or 2) was open when the process started.
bool standardStreamWasOpen(int fd);

// Outcome of one read: `count` bytes, and `end` set (with `error` empty) at
// the end of input, or `error` set when the read failed.
struct ReadResult {
  std::size_t count = 0;
  bool end = false;
  core::Error error;
};

// One read of standard input into `buffer`: at most buffer.size() bytes.
ReadResult readStandardInput(std::span<uint8_t> buffer);
// Writes all of `bytes` to standard output, repeating partial writes.
core::Error writeStandardOutput(std::span<const uint8_t> bytes);
// Writes all of `text` to standard error in as few calls as it takes (one
// for a line of ordinary length), so concurrent lines do not interleave.
core::Error writeStandardError(std::string_view text);

// Writes `text` to standard error as writeStandardError does, but gives up
// once `limit` has passed without the stream taking the rest, as when the
// reader of a full pipe has stopped reading: "write /dev/stderr: timed out".
// Gives the bytes written and the failure. Text beyond 4096 bytes may go
// out in several writes, so it may interleave with other writers' lines.
struct WriteCount {
  std::size_t count = 0;
  core::Error error;
};
WriteCount writeStandardErrorWithin(std::string_view text, std::chrono::milliseconds limit);

// The process id.
int64_t processId();

}  // namespace platform
