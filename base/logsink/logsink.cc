/*
 * Builds the text line of a log message and delivers the message to the registered sinks. Printf
 * runs textPrintf over the line sinks, which writes header and message into a buffer from a
 * per-thread pool, and then passes the unformatted message to the record sinks. Both steps work on
 * the caller's Meta, so a stack attached for one record sink stays there for later ones. The sink
 * lists are read without a lock, so registration must be over before messages flow.
 */
#include "base/logsink/logsink.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>

#include "core/utf8/utf8.h"
#include "platform/text.h"

namespace base::logsink {
namespace {

constexpr std::string_view kSeverityName[kNumSeverities] = {"INFO", "WARNING", "ERROR", "FATAL"};

struct SinkLists {
  std::vector<Text*> text;
  std::vector<RecordSink*> record;
};

// Built on first use, so a sink can register from another file's static initialiser whatever the
// order of initialisation.
SinkLists& sinkLists() {
  static SinkLists lists;
  return lists;
}

std::atomic<SavedEntry*> fatalStore{nullptr};

// Line buffers are reused per thread, so a busy logger allocates nothing
// once its buffers have grown. A FATAL line's buffer leaves with its saved
// entry.
constexpr size_t kPooledBuffers = 4;
thread_local std::vector<std::string> bufferPool;

// The buffer leaves the pool while a line is built, so an Emit that logs again on this thread gets
// a different string.
std::string takeBuffer() {
  if (bufferPool.empty()) return std::string();
  std::string b = std::move(bufferPool.back());
  bufferPool.pop_back();
  b.clear();
  return b;
}

void returnBuffer(std::string b) {
  if (bufferPool.size() < kPooledBuffers) bufferPool.push_back(std::move(b));
}

// The exchange succeeds only while the slot is null, and release() then hands the entry over to
// the slot. Otherwise the unique_ptr still owns the new entry and frees it on return.
void fatalMessageStore(std::unique_ptr<SavedEntry> entry) {
  SavedEntry* expected = nullptr;
  if (fatalStore.compare_exchange_strong(expected, entry.get())) (void)entry.release();
}

// Works rune by rune, since the upper-case form may differ in length: the two-byte dotless i
// becomes the single byte I. The loop advances only if d.size is at least 1.
std::string toUpper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const core::utf8::Decoded d = core::utf8::decodeRune(s.substr(i));
    core::utf8::appendRune(out, platform::toUpperRune(d.rune));
    i += d.size;
  }
  return out;
}

// The %T name of a stack argument, as stackdump's conversion gives it.
constexpr std::string_view kArgStackTypeName = "stackdump.ArgStack";

// The stack a record sink asks for, from the first argument that carries
// one (an ArgStack: a Stack has no conversion to an argument).
std::shared_ptr<const stackdump::Stack> stackFromArgs(std::span<const core::FormatArg> args) {
  for (const core::FormatArg& a : args) {
    // The type name is all that vouches for the cast of a.object below, so it must match the name
    // stackdump gives exactly.
    if (a.object != nullptr && a.typeName == kArgStackTypeName) {
      return std::make_shared<const stackdump::Stack>(
          stackdump::Stack{static_cast<const stackdump::ArgStack*>(a.object)->PC});
    }
  }
  return nullptr;
}

void keepFirst(core::Error& first, const core::Error& e) {
  if (first.ok() && !e.ok()) first = e;
}

}  // namespace

std::string String(Severity s) {
  const int v = static_cast<int>(s);
  if (v >= 0 && v < kNumSeverities) return std::string(kSeverityName[v]);
  return core::format("%T(%d)", s, s);
}

ParsedSeverity ParseSeverity(std::string_view text) {
  const std::string upper = toUpper(text);
  for (int i = 0; i < kNumSeverities; ++i) {
    if (upper == kSeverityName[i]) return {static_cast<Severity>(i), core::Error()};
  }
  return {static_cast<Severity>(-1), core::errorf("logsink: invalid severity %q", upper)};
}

core::FormatArg toFormatArg(const Severity& s) {
  core::FormatArg a = core::toFormatArg(static_cast<int>(s));
  a.typeName = "logsink.Severity";
  return a;
}

void RegisterTextSink(Text* sink) { sinkLists().text.push_back(sink); }
void RegisterRecordSink(RecordSink* sink) { sinkLists().record.push_back(sink); }

WriteResult Printf(Meta& meta, std::string_view format, std::span<const core::FormatArg> args) {
  meta.Depth += 1;
  WriteResult result = textPrintf(meta, sinkLists().text, format, args);
  for (RecordSink* sink : sinkLists().record) {
    // WantStack is asked only while the record has no stack, so one capture serves all later
    // sinks, even those that want none. The cast finds a StackWanter that the sink inherits beside
    // RecordSink.
    if (auto* wanter = dynamic_cast<StackWanter*>(sink); wanter != nullptr && meta.Stack == nullptr &&
                                                          wanter->WantStack(meta)) {
      meta.Stack = stackFromArgs(args);
      // From the site upward: Caller's depth 0 is Printf, and the record's
      // depth counts the frames from Printf to the site.
      if (meta.Stack == nullptr) {
        meta.Stack = std::make_shared<const stackdump::Stack>(stackdump::Caller(static_cast<int>(meta.Depth)));
      }
    }
    const WriteResult r = sink->Printf(meta, format, args);
    result.count = std::max(result.count, r.count);
    keepFirst(result.error, r.error);
  }
  return result;
}

WriteResult textPrintf(const Meta& meta, std::span<Text* const> sinks, std::string_view format,
                       std::span<const core::FormatArg> args) {
  // At most two sinks in the program; a small fixed array keeps this free
  // of allocation.
  constexpr size_t kInline = 8;
  Text* inlineKept[kInline];
  std::vector<Text*> moreKept;
  size_t nKept = 0;
  for (Text* sink : sinks) {
    if (!sink->Enabled(meta)) continue;
    if (nKept < kInline) {
      inlineKept[nKept] = sink;
    } else {
      // The ninth accepted sink moves the list here: the eight inline pointers are copied first,
      // so order is kept and moreKept holds the whole list.
      if (moreKept.empty()) moreKept.assign(inlineKept, inlineKept + kInline);
      moreKept.push_back(sink);
    }
    ++nKept;
  }
  std::span<Text* const> kept = nKept <= kInline ? std::span<Text* const>(inlineKept, nKept)
                                                 : std::span<Text* const>(moreKept);
  const bool fatal = meta.Severity == Severity::FATAL;
  if (kept.empty() && !fatal) return {};

  std::string buf = takeBuffer();
  // Keeps the letter lookup in range for unnamed values: 7 gives F and -1 gives I. A 7 is still
  // not treated as fatal, because that test compares with FATAL itself.
  const int sev = std::clamp(static_cast<int>(meta.Severity), 0, kNumSeverities - 1);
  buf.push_back(kSeverityChar[sev]);
  const platform::LocalTime& t = meta.Time;
  twoDigits(buf, t.month);
  twoDigits(buf, t.day);
  buf.push_back(' ');
  twoDigits(buf, t.hour);
  buf.push_back(':');
  twoDigits(buf, t.minute);
  buf.push_back(':');
  twoDigits(buf, t.second);
  buf.push_back('.');
  nDigits(buf, 6, t.nanosecond / 1000, '0');
  buf.push_back(' ');
  nDigits(buf, 7, meta.Thread, ' ');
  buf.push_back(' ');
  const size_t slash = meta.File.rfind('/');
  buf.append(slash == std::string::npos ? std::string_view(meta.File)
                                        : std::string_view(meta.File).substr(slash + 1));
  buf.push_back(':');
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, meta.Line).ptr;
  buf.append(digits, end);
  buf.append("] ");
  const size_t msgStart = buf.size();

  core::appendFormatArgs(buf, format, args);
  // Leaves one byte for the newline: 14999 bytes kept plus one make the limit of 15000.
  if (buf.size() > kMaxLineBytes - 1) buf.resize(kMaxLineBytes - 1);
  // Taken before a newline is added, so the saved message ends without that one but keeps a
  // newline of its own.
  size_t msgEnd = buf.size();
  if (buf.empty() || buf.back() != '\n') buf.push_back('\n');

  WriteResult result;
  for (Text* sink : kept) {
    const WriteResult r = sink->Emit(meta, buf);
    result.count = std::max(result.count, r.count);
    keepFirst(result.error, r.error);
  }

  if (fatal) {
    // A header may be cut too, in theory; the message then is empty.
    fatalMessageStore(std::make_unique<SavedEntry>(meta, std::move(buf), std::min(msgStart, msgEnd), msgEnd));
  } else {
    returnBuffer(std::move(buf));
  }
  return result;
}

void twoDigits(std::string& buffer, int64_t d) {
  buffer.push_back(static_cast<char>('0' + (d / 10) % 10));
  buffer.push_back(static_cast<char>('0' + d % 10));
}

void nDigits(std::string& buffer, int n, int64_t d, char pad) {
  // A 64-bit value has at most 20 decimal digits, so 24 bytes are enough, even for -1, which is
  // read as 18446744073709551615.
  char digits[24];
  size_t len = 0;
  // Built from the right; 0 gives no digits at all.
  for (uint64_t u = static_cast<uint64_t>(d); u > 0; u /= 10) digits[sizeof digits - 1 - len++] = static_cast<char>('0' + u % 10);
  if (static_cast<int64_t>(len) < n) buffer.append(static_cast<size_t>(n) - len, pad);
  buffer.append(digits + sizeof digits - len, len);
}

// The store keeps ownership: the pointer is valid until clearSavedFatalEntry deletes the entry.
const SavedEntry* savedFatalEntry() { return fatalStore.load(); }

testonly::Sinks testonly::swapSinks(Sinks sinks) {
  std::swap(sinkLists().text, sinks.text);
  std::swap(sinkLists().record, sinks.record);
  return sinks;
}

void testonly::clearSavedFatalEntry() { delete fatalStore.exchange(nullptr); }

}  // namespace base::logsink
