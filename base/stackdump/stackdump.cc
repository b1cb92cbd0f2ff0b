/*
 * Captures the calling thread's stack as text or as return addresses, and turns addresses into a
 * frame listing. CallerText reads the whole text and has pruneFrames cut its leading frames, while
 * CallerPC lets the platform leave out the unwanted levels; CallerWithArgs joins both results.
 * Init sets the skip count that CallerText adds to its depth, so it has to run before the first
 * text capture on a platform that lists its own capture function.
 */
#include "base/stackdump/stackdump.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/stacks.h"

namespace base::stackdump {
namespace {

// Frames at the top of the platform's stack text that belong to the
// platform's own capture function; set by the probe before other threads
// start, read-only afterwards.
int runtimeStackSkip = 0;

size_t (*stackTextSource)(char*, size_t) = platform::stackText;

void appendHex(std::string& out, uint64_t value) {
  char digits[16];
  auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  out.append(digits, end);
}

void appendPosition(std::string& out, const platform::Frame& f) {
  out += f.file;
  out += ':';
  out += std::to_string(f.line);
}

}  // namespace

void Init() {
  runtimeStackSkip = 0;
  for (size_t size = 1024; size < (size_t{1} << 20); size *= 2) {
    std::string buffer(size, '\0');
    size_t n = stackTextSource(buffer.data(), size);
    std::string_view text(buffer.data(), n);
    if (text.find(platform::kStackTextFunctionName) != std::string_view::npos) {
      runtimeStackSkip = 1;
      return;
    }
    // Three line feeds cover the header and the first frame's two lines, so a capture function at
    // the top would have been found by now; n < size means the text was whole.
    if (n < size || std::count(text.begin(), text.end(), '\n') >= 3) return;
  }
}

[[gnu::noinline]] std::string CallerText(int depth) {
  size_t size = 1024;
  std::string buffer(size, '\0');
  size_t n = stackTextSource(buffer.data(), size);
  // A text that fills the buffer exactly may have been cut.
  while (n >= size) {
    size *= 2;
    buffer.assign(size, '\0');
    n = stackTextSource(buffer.data(), size);
  }
  buffer.resize(n);
  // The extra 1 drops CallerText's own frame: depth 0 with a skip of 1 removes two frames.
  std::string_view kept = pruneFrames(depth + runtimeStackSkip + 1, buffer);
  buffer.erase(0, static_cast<size_t>(kept.data() - buffer.data()));
  return buffer;
}

[[gnu::noinline]] std::vector<uintptr_t> CallerPC(int depth) {
  size_t size = 256;
  std::vector<uintptr_t> pcs(size);
  size_t n = platform::returnAddresses(pcs, depth + 1);
  while (n >= size) {
    size *= 2;
    pcs.assign(size, 0);
    n = platform::returnAddresses(pcs, depth + 1);
  }
  pcs.resize(n);
  return pcs;
}

[[gnu::noinline]] ArgStack CallerWithArgs(int depth) {
  ArgStack stack;
  // One level more, because this function's own frame lies between the capture and the caller.
  stack.Text = CallerText(depth + 1);
  stack.PC = CallerPC(depth + 1);
  return stack;
}

[[gnu::noinline]] Stack Caller(int depth) { return Stack{CallerPC(depth + 1)}; }

std::string_view pruneFrames(int count, std::string& text) {
  size_t headerEnd = text.find('\n');
  if (headerEnd == std::string::npos) return text;
  ++headerEnd;
  size_t pos = headerEnd;
  // A zero or negative count runs no round, so nothing is dropped.
  for (int lines = 0; lines < 2 * count && pos < text.size(); ++lines) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      pos = text.size();
      break;
    }
    pos = nl + 1;
    // An empty line ends this thread's trace; it and what follows stay.
    if (pos < text.size() && text[pos] == '\n') break;
  }
  size_t start = pos - headerEnd;
  // Only the header moves, up against the first kept line. For count 1 and
  // "H\nf1\n\tp1\nf2\n\tp2\n", headerEnd is 2 and pos is 9, so the header lands at 7, where the
  // view starts. Copying from the back keeps an overlapping header intact.
  if (start > 0) std::copy_backward(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(headerEnd), text.begin() + static_cast<std::ptrdiff_t>(pos));
  return std::string_view(text).substr(start);
}

std::string Stack::String() const {
  std::string out;
  out.reserve(4096);
  std::vector<platform::Frame> frames = platform::walkFrames(PC);
  std::optional<uintptr_t> remembered;
  // The last frame the walk reports is never printed.
  for (size_t i = 0; i + 1 < frames.size(); ++i) {
    const platform::Frame& f = frames[i];
    if (platform::isRuntimeFunction(f.function)) continue;
    if (!f.file.empty() && f.function.find('.') == std::string::npos) continue;
    if (f.real) {
      // A real frame takes the pc of the first inlined frame printed since the last real one.
      // Adding 1 turns the pc back into a return address: pc 0x10f with entry 0x100 prints +0x10.
      uintptr_t a = remembered ? *remembered : f.pc;
      out += f.function;
      out += "()\n\t";
      appendPosition(out, f);
      out += " +0x";
      appendHex(out, a + 1 - f.entry);
      out += '\n';
      remembered.reset();
    } else if (!f.file.empty() || f.line != 0) {
      out += f.function;
      out += "(...)\n\t";
      appendPosition(out, f);
      out += '\n';
      if (!remembered) remembered = f.pc;
    } else {
      out += f.function;
      out += "\n\tpc=0x";
      appendHex(out, f.pc);
      out += '\n';
    }
  }
  return out;
}

// The argument keeps a pointer to the stack, so the stack must outlive it.
core::FormatArg toFormatArg(const ArgStack& stack) {
  core::FormatArg arg = core::toFormatArg(std::string_view(stack.Text));
  arg.typeName = "stackdump.ArgStack";
  // So that a reader of the arguments (logsink's Printf) can take its PC.
  arg.object = &stack;
  return arg;
}

void testonly::setStackTextSource(size_t (*source)(char*, size_t)) {
  stackTextSource = source ? source : platform::stackText;
}

}  // namespace base::stackdump
