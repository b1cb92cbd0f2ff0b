/*
 * Checks the log line format and the delivery of messages to sinks. Most cases build a Meta with
 * fixed fields through record(), send it through emit() to textPrintf with sinks that live on the
 * test's stack, and compare the captured lines byte for byte. The tests of Printf need the
 * process-wide sink lists, so their fixture swaps in its own and restores the former ones. The
 * fatal message store is process-wide too, and tests that log a FATAL record clear it when they
 * finish.
 */
#include "base/logsink/logsink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace base::logsink {
namespace {

// Keeps every line it is given; says yes to the severities it is told.
class TestSink : public Text {
 public:
  // A negative count makes Emit report the size of the line, as a sink that wrote everything
  // would. A count of 0 or more is reported as given, which lets a test tell the sinks' results
  // apart.
  explicit TestSink(bool takes = true, core::Error fails = core::Error(), int64_t count = -1)
      : takes_(takes), fails_(std::move(fails)), count_(count) {}
  WriteResult Emit(const Meta&, std::string_view line) override {
    // One sink may be shared by several threads, so the list is guarded. The line is copied
    // because the view is valid only during Emit.
    std::lock_guard lock(mu_);
    lines.emplace_back(line);
    return {count_ >= 0 ? count_ : static_cast<int64_t>(line.size()), fails_};
  }
  bool Enabled(const Meta&) override { return takes_; }

  std::mutex mu_;
  std::vector<std::string> lines;

 private:
  bool takes_;
  core::Error fails_;
  int64_t count_;
};

// With these fields the header is "I0303 07:05:09.000042    4711 log.cc:57] ", 41 bytes long. The
// 42123 nanoseconds are cut to 42 microseconds, and the directories of the file name are dropped.
Meta record(Severity s = Severity::INFO) {
  Meta m;
  m.Time.year = 2024;
  m.Time.month = 3;
  m.Time.day = 3;
  m.Time.hour = 7;
  m.Time.minute = 5;
  m.Time.second = 9;
  m.Time.nanosecond = 42123;
  m.File = "base/log/log.cc";
  m.Line = 57;
  m.Severity = s;
  m.Thread = 4711;
  return m;
}

WriteResult emit(const Meta& m, std::vector<Text*> sinks, std::string_view format,
                 std::vector<core::FormatArg> args = {}) {
  return textPrintf(m, sinks, format, args);
}

TEST(Severity, NamesAndParsing) {
  EXPECT_EQ(String(Severity::INFO), "INFO");
  EXPECT_EQ(String(Severity::WARNING), "WARNING");
  EXPECT_EQ(String(Severity::ERROR), "ERROR");
  EXPECT_EQ(String(Severity::FATAL), "FATAL");
  EXPECT_EQ(String(static_cast<Severity>(7)), "logsink.Severity(7)");
  EXPECT_EQ(String(static_cast<Severity>(-1)), "logsink.Severity(-1)");

  struct Case {
    std::string_view text;
    int want;
    std::string_view error;
  };
  // A name must match as a whole: a shortened form, an empty text and a leading blank are all
  // refused, and the error quotes the text after upper-casing.
  const Case cases[] = {
      {"INFO", 0, ""},
      {"warning", 1, ""},
      {"Error", 2, ""},
      {"Fatal", 3, ""},
      // Unicode's upper case of the dotless i is I.
      {"\xc4\xb1nfo", 0, ""},
      {"warn", -1, "logsink: invalid severity \"WARN\""},
      {"", -1, "logsink: invalid severity \"\""},
      {" info", -1, "logsink: invalid severity \" INFO\""},
      {"caf\xc3\xa9", -1, "logsink: invalid severity \"CAF\xc3\x89\""},
  };
  for (const Case& c : cases) {
    const ParsedSeverity p = ParseSeverity(c.text);
    EXPECT_EQ(static_cast<int>(p.severity), c.want) << c.text;
    EXPECT_EQ(p.error.message(), c.error) << c.text;
  }
}

TEST(Digits, TwoAndN) {
  std::string b;
  twoDigits(b, 3);
  twoDigits(b, 12);
  // Only the last two digits are written, so 123 adds "23".
  twoDigits(b, 123);
  EXPECT_EQ(b, "031223");
  struct Case {
    int n;
    int64_t d;
    char pad;
    std::string want;
  };
  // The width is a minimum: a longer number is written in full, and a width of 0 adds no padding.
  // Zero has no digits, so its field is made of padding alone.
  const Case cases[] = {
      {7, 4711, ' ', "   4711"},
      {7, 0, ' ', "       "},
      {7, 123456789, ' ', "123456789"},
      {6, 42, '0', "000042"},
      {6, 0, '0', "000000"},
      {0, 5, ' ', "5"},
      {1, -1, ' ', "18446744073709551615"},
  };
  for (const Case& c : cases) {
    // The leading x shows that the digits are appended and what the buffer held stays.
    std::string out = "x";
    nDigits(out, c.n, c.d, c.pad);
    EXPECT_EQ(out, "x" + c.want) << c.d;
  }
}

TEST(TextPrintf, HeaderFields) {
  struct Case {
    Severity severity;
    int64_t thread;
    std::string file;
    int64_t line;
    std::string want;
  };
  // Thread 0 leaves its seven columns blank, and a nine-digit thread id widens the field. A path
  // that ends in a slash has an empty base name, so the colon follows the blank directly.
  const Case cases[] = {
      {Severity::INFO, 4711, "base/log/log.cc", 57, "I0303 07:05:09.000042    4711 log.cc:57] m\n"},
      {Severity::WARNING, 0, "log.cc", 1, "W0303 07:05:09.000042         log.cc:1] m\n"},
      {Severity::ERROR, 123456789, "a/b/", -3, "E0303 07:05:09.000042 123456789 :-3] m\n"},
      {Severity::FATAL, 1, "???", 1, "F0303 07:05:09.000042       1 ???:1] m\n"},
  };
  for (const Case& c : cases) {
    TestSink sink;
    Meta m = record(c.severity);
    m.Thread = c.thread;
    m.File = c.file;
    m.Line = c.line;
    emit(m, {&sink}, "m");
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0], c.want);
  }
  // The FATAL case has filled the process-wide store, and a later FATAL record would not replace
  // that entry.
  testonly::clearSavedFatalEntry();
}

TEST(TextPrintf, MessageFormatNewlineAndCut) {
  const std::string header = "I0303 07:05:09.000042    4711 log.cc:57] ";
  // With the 41-byte header this is 15000 - 1 - 41 = 14958 bytes.
  const size_t room = kMaxLineBytes - 1 - header.size();  // message bytes before the cut
  struct Case {
    std::string name;
    std::string format;
    std::vector<core::FormatArg> args;
    std::string wantMessage;  // what follows the header
  };
  const std::string longText(room + 100, 'x');
  const std::string exact(room, 'y');
  // The newline is byte 14958 of the message, the last one kept. The line then already ends in a
  // newline, so none is added and it stays at 14999 bytes, one below the limit.
  std::string newlineAtCut(room - 1, 'z');
  newlineAtCut += "\nmore";
  const std::vector<Case> cases = {
      {"formatted", "%d items of %q", {core::toFormatArg(3), core::toFormatArg("x")}, "3 items of \"x\"\n"},
      {"format applied without arguments", "100%% %d", {}, "100% %!d(MISSING)\n"},
      {"own newline kept, none added", "done\n", {}, "done\n"},
      {"inner newlines stay", "a\nb", {}, "a\nb\n"},
      {"too long: cut, then a newline", longText, {}, std::string(room, 'x') + "\n"},
      {"exactly at the limit", exact, {}, exact + "\n"},
      {"newline as the last byte kept", newlineAtCut, {}, std::string(room - 1, 'z') + "\n"},
  };
  for (const Case& c : cases) {
    TestSink sink;
    emit(record(), {&sink}, c.format, c.args);
    ASSERT_EQ(sink.lines.size(), 1u) << c.name;
    EXPECT_EQ(sink.lines[0], header + c.wantMessage) << c.name;
    EXPECT_LE(sink.lines[0].size(), kMaxLineBytes) << c.name;
  }
}

TEST(TextPrintf, CutSplitsAMultiByteCharacter) {
  TestSink sink;
  const std::string header = "I0303 07:05:09.000042    4711 log.cc:57] ";
  // "é" is two bytes; an odd number of bytes left for it cuts the last one.
  std::string message;
  while (header.size() + message.size() < kMaxLineBytes + 10) message += "\xc3\xa9";
  emit(record(), {&sink}, message);
  ASSERT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(sink.lines[0].size(), kMaxLineBytes);
  EXPECT_EQ(sink.lines[0].back(), '\n');
}

TEST(TextPrintf, OnlySinksThatTakeTheRecordAndTheFirstError) {
  TestSink no(false);
  // The two failing sinks report 5 and 9 bytes, both less than the 43 bytes of the full line that
  // the last sink reports. So the error must come from the first failure and the count from a
  // later sink.
  TestSink first(true, core::Error::New("first failed"), 5);
  TestSink second(true, core::Error::New("second failed"), 9);
  TestSink fine(true);
  const WriteResult r = emit(record(), {&no, &first, &second, &fine}, "m");
  EXPECT_TRUE(no.lines.empty());
  EXPECT_EQ(first.lines.size(), 1u);
  EXPECT_EQ(second.lines.size(), 1u);
  EXPECT_EQ(fine.lines.size(), 1u);
  EXPECT_EQ(r.error.message(), "first failed");
  EXPECT_EQ(r.count, static_cast<int64_t>(fine.lines[0].size()));  // the largest

  // With no taker and no FATAL severity, textPrintf returns a default result before it formats
  // anything.
  const WriteResult none = emit(record(), {&no}, "m");
  EXPECT_EQ(none.count, 0);
  EXPECT_TRUE(none.error.ok());
}

TEST(TextPrintf, FatalStoreKeepsTheFirstEvenWithoutSinks) {
  testonly::clearSavedFatalEntry();
  TestSink no(false);
  // A FATAL record is formatted even when every sink declines it, because the store needs the
  // text. The count stays 0, since only Emit contributes to it.
  Meta m = record(Severity::FATAL);
  const WriteResult r = emit(m, {&no}, "first %d", {core::toFormatArg(1)});
  EXPECT_EQ(r.count, 0);
  EXPECT_TRUE(r.error.ok());
  ASSERT_NE(savedFatalEntry(), nullptr);
  EXPECT_EQ(savedFatalEntry()->msg(), "first 1");
  EXPECT_EQ(savedFatalEntry()->meta().Line, 57);

  m.Line = 99;
  // The slot is already taken, so this entry is dropped and the first message remains.
  emit(m, {&no}, "second ends in a newline\n");
  EXPECT_EQ(savedFatalEntry()->msg(), "first 1");
  testonly::clearSavedFatalEntry();
  emit(m, {&no}, "own newline\n");
  // The message's own newline is part of what is saved; only one added by the formatter is left
  // off.
  EXPECT_EQ(savedFatalEntry()->msg(), "own newline\n");
  EXPECT_EQ(savedFatalEntry()->meta().Line, 99);
  testonly::clearSavedFatalEntry();
}

// Inherits both interfaces, as a sink that wants stacks must: Printf looks for StackWanter with a
// dynamic_cast from RecordSink. It notes what each call saw, so tests can compare the record
// between sinks.
class RecordingSink : public RecordSink, public StackWanter {
 public:
  explicit RecordingSink(bool wants, core::Error fails = core::Error()) : wants_(wants), fails_(std::move(fails)) {}
  WriteResult Printf(const Meta& meta, std::string_view format, std::span<const core::FormatArg> args) override {
    formats.emplace_back(format);
    argCounts.push_back(args.size());
    stacks.push_back(meta.Stack);
    depths.push_back(meta.Depth);
    // Larger than the short lines used here, so the overall count shows that record sinks are
    // included.
    return {1000, fails_};
  }
  bool WantStack(const Meta&) override { return wants_; }

  std::vector<std::string> formats;
  std::vector<size_t> argCounts;
  std::vector<std::shared_ptr<const stackdump::Stack>> stacks;
  std::vector<int64_t> depths;

 private:
  bool wants_;
  core::Error fails_;
};

// Registers the given sinks for one test, and puts the program's back.
class RegisteredSinks : public ::testing::Test {
 protected:
  // Call it once per test: a second call would overwrite saved_ with the test's own sinks, and
  // TearDown would put those back.
  void use(std::vector<Text*> text, std::vector<RecordSink*> record) {
    saved_ = testonly::swapSinks({std::move(text), std::move(record)});
  }
  void TearDown() override { testonly::swapSinks(std::move(saved_)); }

 private:
  testonly::Sinks saved_;
};

TEST_F(RegisteredSinks, PrintfGoesToLineSinksThenRecordSinks) {
  TestSink line(true, core::Error::New("line sink failed"));
  RecordingSink plain(false, core::Error::New("record sink failed"));
  RecordingSink wanting(true);
  // The order matters: plain comes before wanting, so it is called before a stack is attached.
  // Placed after it, plain would see the stack as well.
  use({&line}, {&plain, &wanting});

  Meta m = record();
  m.Depth = 2;
  const WriteResult r = Printf(m, "v=%d", std::vector<core::FormatArg>{core::toFormatArg(5)});
  EXPECT_EQ(m.Depth, 3);  // Printf's own level
  ASSERT_EQ(line.lines.size(), 1u);
  EXPECT_EQ(r.error.message(), "line sink failed");  // line sinks come first
  EXPECT_EQ(r.count, 1000);
  ASSERT_EQ(plain.formats.size(), 1u);
  EXPECT_EQ(plain.formats[0], "v=%d");  // unformatted
  EXPECT_EQ(plain.argCounts[0], 1u);
  EXPECT_EQ(plain.stacks[0], nullptr);  // did not ask for one
  ASSERT_EQ(wanting.stacks.size(), 1u);
  ASSERT_NE(wanting.stacks[0], nullptr);
  EXPECT_FALSE(wanting.stacks[0]->PC.empty());  // captured from the site up
}

TEST_F(RegisteredSinks, AStackAmongTheArgumentsIsTheOneAttached) {
  RecordingSink wanting(true);
  RecordingSink after(false);
  use({}, {&wanting, &after});
  stackdump::ArgStack given;
  given.Text = "thread 1 [running]:\n";
  // Made-up addresses, so an equal list can only come from the argument and not from a capture of
  // the running thread.
  given.PC = {0x1000, 0x2000, 0x3000};
  Meta m = record();
  using core::toFormatArg;
  using stackdump::toFormatArg;
  (void)Printf(m, "%d %v", std::vector<core::FormatArg>{toFormatArg(1), toFormatArg(given)});
  ASSERT_NE(wanting.stacks.at(0), nullptr);
  EXPECT_EQ(wanting.stacks[0]->PC, given.PC);
  // The pointers are compared, not the contents: both sinks share one Stack object.
  EXPECT_EQ(after.stacks.at(0), wanting.stacks[0]);  // stays on the record
}

TEST(TextPrintf, ManyThreadsAtOnceGetWholeLines) {
  TestSink sink;
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&sink, t] {
      for (int i = 0; i < kLines; ++i) {
        Meta m = record(i % 5 == 0 ? Severity::WARNING : Severity::INFO);
        m.Thread = t;
        const std::string filler(static_cast<size_t>(i % 50) * 10, 'a' + t);
        // The filler has a letter of its own per thread and a length from 0 to 490 bytes that
        // falls back to 0 after every 50 lines. Text left in a reused buffer or mixed in from
        // another thread would therefore show.
        emit(m, {&sink}, "t%d i%d %s", {core::toFormatArg(t), core::toFormatArg(i), core::toFormatArg(filler)});
      }
    });
  }
  // After the joins no thread writes to the sink, so its lines can be read without the lock.
  for (auto& th : threads) th.join();
  ASSERT_EQ(sink.lines.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& l : sink.lines) {
    const size_t at = l.find("] t");
    ASSERT_NE(at, std::string::npos) << l;
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(l.c_str() + at, "] t%d i%d", &t, &i), 2) << l;
    // Rebuilds the message from the two numbers found in the line and requires an exact match. The
    // header part is taken from the line itself and is not checked here.
    EXPECT_EQ(l, l.substr(0, at) + core::format("] t%d i%d %s\n", t, i, std::string(static_cast<size_t>(i % 50) * 10, 'a' + t)));
  }
}

}  // namespace
}  // namespace base::logsink
