// The log files behind the file sink: the host and user names that name
// them, the candidate directories, the exclusive creation with its links
// and header, and syncBuffer, the buffered writer of one severity's file
// that moves on to a new file when the current one is full.
//
// Nothing here makes a file before the start-up mark (varkel::Initialized):
// every creation fails with "log: Create called before varkel.Init".
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/sinks.h"
#include "base/logsink/logsink.h"
#include "core/error/error.h"
#include "platform/files.h"

namespace base::log {

using TimePoint = std::chrono::system_clock::time_point;

// The host name up to its first "." ("unknownhost" when the system cannot
// tell) and the user's account name with every character other than an
// ASCII letter or digit replaced by "_" ("unknownuser" when there is none).
// Start-up thread only, once, before the sinks are registered.
void initHostAndUser();
const std::string& hostName();
const std::string& userName();

// The user name made safe for a file name.
std::string safeUserName(std::string_view account);

// The file name "<program>.<host>.<user>.log.<tag>.<yyyymmdd-hhmmss>.<pid>"
// (the time in the local zone) and the link name "<program>.<tag>".
struct LogName {
  std::string name;
  std::string link;
};
LogName logName(std::string_view tag, TimePoint t);

// The candidate log directories in order of preference: log_dir, then
// $TEST_TMPDIR, $TMPDIR and $TMP as they are now, "/export/hda3/tmp" and
// "/tmp". Empty ones are skipped, relative ones made absolute against the
// current directory (skipped when that fails); none is checked for
// existence and duplicates stay. The logger computes the list once, at the
// first creation that needs it, and keeps it for the process.
std::vector<std::string> createLogDirs();

// An open log file and the path it was created at.
struct CreatedFile {
  std::shared_ptr<platform::File> file;
  std::string path;
};

// Creates the file named by `tag` and `t` in `dir`, exclusively (an entry
// of that name already there fails the call with the platform's error,
// unchanged), then points the link "<dir>/<program>.<tag>" at the bare file
// name and, when log_link is set, "<log_link>/<program>.<tag>" at the full
// path. A link only ever replaces a symbolic link; link failures are
// ignored.
core::Result<CreatedFile> createInDir(const std::string& dir, std::string_view tag, TimePoint t);

// Before the start-up mark: "log: Create called before varkel.Init". With
// `dir` given, the file goes there ("log: cannot create log: %v" on
// failure); otherwise into the first candidate directory that takes it
// ("log: no log dirs" when there is none, else "log: cannot create log: %v"
// with the last directory's error). Under the file sink's lock.
core::Result<CreatedFile> Create(std::string_view tag, TimePoint t, const std::string& dir = "");

// The bytes of a log file's header, made at `t` after `previous` ("<none>"
// for a writer's first file).
std::string logFileHeader(TimePoint t, std::string_view previous);

// One severity's log file. Write, Flush and rotateFile run under the file
// sink's lock; Sync runs without it, possibly while a rotation replaces the
// file: it then syncs the file it found, which stays open for as long as
// the sync holds it. The object is never freed once the sink holds it.
class syncBuffer final : public flushSyncWriter {
 public:
  static constexpr size_t kBufferSize = 262144;

  syncBuffer(fileSink* sink, logsink::Severity sev);

  // The buffered bytes to the file; nothing to do without a file.
  core::Error Flush() override;
  // The file's contents to the disk; an error when there is no file.
  core::Error Sync() override;
  // Appends `bytes` through the buffer. Once the file holds maxLogFileBytes
  // (header and accepted bytes counted), the write first moves to a new
  // file, unless the current one was made within the same second; a write
  // to a writer whose last rotation failed retries the rotation on the same
  // rule. A failed rotation, or no file to write to, gives 0 and an error,
  // and nothing is written anywhere.
  logsink::WriteResult Write(std::string_view bytes) override;
  // The path of every file the writer has opened, "" for a failed creation.
  std::vector<std::string> filenames() override;

  // Ends the current file (if any) with a trailer naming its successor and
  // opens the next one, named by `t`, with its header.
  core::Error rotateFile(TimePoint t);

 private:
  // The buffer in front of one file: it takes bytes until it is full, then
  // writes them in one go; a write larger than the buffer goes straight to
  // the file. Its first failure sticks until it is reset onto a new file.
  class bufferedWriter {
   public:
    void reset(std::shared_ptr<platform::File> file);
    logsink::WriteResult write(std::string_view bytes);
    core::Error flush();

   private:
    std::shared_ptr<platform::File> file_;
    std::vector<char> buf_;
    size_t n_ = 0;
    core::Error err_;
  };

  bool rotationDue(TimePoint now) const;

  fileSink* const sink_;
  bufferedWriter writer_;
  // Replaced by rotateFile under fileMu_ as well, so that Sync, which runs
  // outside the sink's lock, can take its own reference.
  std::mutex fileMu_;
  std::shared_ptr<platform::File> file_;
  std::vector<std::string> names_;
  const logsink::Severity sev_;
  uint64_t nbytes_ = 0;
  TimePoint madeAt_{};
};

// A new writer of severity `s` for `sink`, with its first file made at `t`:
// the file sink's way to open a missing file. On failure the writer, and
// any file it opened, is dropped. Under the file sink's lock.
core::Result<std::unique_ptr<flushSyncWriter>> openLogFile(fileSink* sink, logsink::Severity s, TimePoint t);

namespace testonly {
// Names the host and the user in place of what the system says.
void setHostAndUser(std::string host, std::string user);
// Replaces the computed candidate directories; nothing: computed afresh at
// the next creation that needs them.
void setLogDirs(std::optional<std::vector<std::string>> dirs);
}  // namespace testonly

}  // namespace base::log
