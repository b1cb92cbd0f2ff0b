// The two line sinks the logger registers at start: standard error, and the
// log files (each line into the file of its severity and of every lower
// one), with the file sink's background flush task and its flush handler.
//
// Until the maker's start-up step has run (varkel::Initialized), the file
// sink takes nothing and the standard-error sink takes every line, behind
// "ERROR: logging before varkel.Init: ". In this program that is always so.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/logsink/logsink.h"
#include "core/error/error.h"
#include "core/sync/queue.h"

namespace base::log {

// How long one line may wait for standard error to take it. A reader that
// stops reading a full pipe would otherwise hold the logging thread, and a
// fatal line the whole process, for ever.
inline constexpr std::chrono::milliseconds kStandardErrorWriteLimit{5000};

class stderrSink final : public logsink::Text {
 public:
  // The prefix, then the line: two writes under the sink's lock. Gives the
  // summed count and the line's error (the prefix's is ignored).
  logsink::WriteResult Emit(const logsink::Meta& meta, std::string_view line) override;
  // Before the start-up mark, or with logtostderr or alsologtostderr set,
  // every record; otherwise those at or above stderrthreshold.
  bool Enabled(const logsink::Meta& meta) override;

  // Where lines go instead of standard error; nothing in the program sets it.
  using Writer = std::function<logsink::WriteResult(std::string_view)>;
  void setWriterForTest(Writer w);

 private:
  std::mutex mu_;
  Writer w_;
};

// One open log file of one severity.
class flushSyncWriter {
 public:
  virtual ~flushSyncWriter() = default;
  virtual core::Error Flush() = 0;  // buffered bytes to the file
  virtual core::Error Sync() = 0;   // the file's contents to the disk
  virtual logsink::WriteResult Write(std::string_view bytes) = 0;
  virtual std::vector<std::string> filenames() = 0;
};

class fileSink final : public logsink::Text {
 public:
  // `flushPeriod`: how often the flush task flushes every file.
  explicit fileSink(std::chrono::milliseconds flushPeriod = std::chrono::seconds(30));

  // Opens the files missing up to the record's severity, then writes the
  // line into the record's file and every lower one; asks the flush task
  // for a flush above logbuflevel. Gives the line's length and the first
  // error, or 0 and the error of a file that could not be made.
  logsink::WriteResult Emit(const logsink::Meta& meta, std::string_view line) override;
  // After the start-up mark, unless disable_log_to_disk or logtostderr.
  bool Enabled(const logsink::Meta& meta) override;

  // Flushes the open files from FATAL down to `threshold` under the lock,
  // then syncs them without it. The first error.
  core::Error flush(logsink::Severity threshold);
  core::Error Flush() { return flush(logsink::Severity::INFO); }

  // The flush task's body: a flush on every request and every 30 seconds.
  // Never returns.
  [[noreturn]] void flushDaemon();

  // For tests: a writer in a slot, as if its file had been opened.
  void setWriterForTest(logsink::Severity s, std::unique_ptr<flushSyncWriter> w);
  // For tests: the flush request waiting, if any, taken off the queue.
  std::optional<logsink::Severity> takeFlushRequestForTest();

 private:
  core::Error createMissingFiles(logsink::Severity upTo);

  const std::chrono::milliseconds flushPeriod_;
  std::mutex mu_;
  std::array<std::unique_ptr<flushSyncWriter>, logsink::kNumSeverities> file_;
  core::Queue<logsink::Severity> flushChan_{1};
};

stderrSink& standardErrorSink();
fileSink& logFileSink();

// Whether the process has a standard error to register a sink for: it was
// open when the process started.
bool shouldRegisterStderrSink();

// The registration step: the standard-error sink (when there is a standard
// error), the file sink, the flush task and the flush handler. Start-up
// thread only, once.
void registerSinks();

}  // namespace base::log
