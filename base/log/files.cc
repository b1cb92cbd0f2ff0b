/*
 * Names, creates and fills the log files, and moves each writer on to a new file when its current
 * one is full. A write enters syncBuffer::Write, which may call rotateFile; that goes through
 * Create and createInDir for the new file, ends the old one and writes the header. Lines then
 * collect in bufferedWriter until it fills or is flushed. The host name, user name and directory
 * list are shared by the whole process, and initHostAndUser must run before the first name is
 * built.
 */
#include "base/log/files.h"

#include <cstring>

#include "base/build/build.h"
#include "base/log/log.h"
#include "base/varkel/varkel.h"
#include "core/format/format.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/host.h"

namespace base::log {
namespace {

std::string& hostNameValue() {
  static std::string value = "unknownhost";
  return value;
}

std::string& userNameValue() {
  static std::string value = "unknownuser";
  return value;
}

// The candidate directories, computed by the first creation that needs
// them; concurrent first callers wait for that one.
struct LogDirs {
  // Guards `dirs`. No value means not computed yet; an empty list is a computed result, which
  // stays and makes Create fail with "log: no log dirs".
  std::mutex mu;
  std::optional<std::vector<std::string>> dirs;
};

LogDirs& logDirs() {
  static LogDirs* d = new LogDirs();  // lives for the process
  return *d;
}

// Hands out a copy, so that the caller can walk the list and create files without holding the
// lock.
std::vector<std::string> logDirList() {
  LogDirs& d = logDirs();
  std::lock_guard lock(d.mu);
  if (!d.dirs) d.dirs = createLogDirs();
  return *d.dirs;
}

core::Error noFileError() { return core::Error::New("log: no open log file"); }

}  // namespace

// Example: "jo.é" becomes "jo__", since the two bytes of "é" are taken as one character. A lead
// byte without its continuation stands alone: 0xC3 before "x" gives "_x".
std::string safeUserName(std::string_view account) {
  std::string out;
  out.reserve(account.size());
  for (size_t i = 0; i < account.size();) {
    const auto c = static_cast<unsigned char>(account[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One "_" per character: a valid UTF-8 sequence counts once, any other
    // byte by itself.
    size_t n = 1;
    // The lead byte tells the length: below 0xE0 two bytes, below 0xF0 three, else four. A
    // sequence cut short keeps n at 1, so 0xE2 0x82 at the end of the name gives two underscores.
    if (c >= 0xC2 && c <= 0xF4) {
      const size_t want = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      size_t k = 1;
      while (k < want && i + k < account.size() && (static_cast<unsigned char>(account[i + k]) & 0xC0) == 0x80) ++k;
      if (k == want) n = want;
    }
    out.push_back('_');
    i += n;
  }
  return out;
}

void initHostAndUser() {
  if (auto host = platform::hostName(); host.ok()) {
    const size_t dot = host->find('.');
    // "host1.lan" gives "host1"; a failed lookup leaves the default in place.
    hostNameValue() = dot == std::string::npos ? *host : host->substr(0, dot);
  }
  const std::string account = platform::lookupUser();
  if (!account.empty()) userNameValue() = account;
  userNameValue() = safeUserName(userNameValue());
}

const std::string& hostName() { return hostNameValue(); }
const std::string& userName() { return userNameValue(); }

// The time goes down to the second only, so two calls for one tag within a second give the same
// name, and the second creation in the same directory fails. The link name carries no time or
// process id, which lets each new file take it over.
LogName logName(std::string_view tag, TimePoint t) {
  const ModuleState& s = state();
  const platform::LocalTime lt = platform::localTime(t);
  LogName n;
  n.name = core::format("%s.%s.%s.log.%s.%04d%02d%02d-%02d%02d%02d.%d", s.programName, hostName(), userName(), tag,
                        lt.year, lt.month, lt.day, lt.hour, lt.minute, lt.second, s.pid);
  n.link = s.programName + "." + std::string(tag);
  return n;
}

std::vector<std::string> createLogDirs() {
  const ModuleState& s = state();
  std::vector<std::string> candidates;
  // An undeclared setting and an unset variable both become "", so the one emptiness test below
  // skips them.
  candidates.push_back(s.logDir != nullptr ? *s.logDir : "");
  for (const char* name : {"TEST_TMPDIR", "TMPDIR", "TMP"}) candidates.push_back(platform::getEnv(name).value_or(""));
  candidates.push_back("/export/hda3/tmp");
  candidates.push_back("/tmp");

  std::vector<std::string> dirs;
  for (const std::string& c : candidates) {
    if (c.empty()) continue;
    // Absolute entries are kept as written: "/x/../y" is not shortened.
    if (platform::isAbsolutePath(c)) {
      dirs.push_back(c);
      continue;
    }
    if (auto abs = platform::absolutePath(c); abs.ok()) dirs.push_back(*abs);
  }
  return dirs;
}

core::Result<CreatedFile> createInDir(const std::string& dir, std::string_view tag, TimePoint t) {
  const LogName n = logName(tag, t);
  const std::string path = platform::joinPath(dir, n.name);
  auto file = platform::createExclusive(path, 0666);
  if (!file.ok()) return file.error();
  // The links are a convenience: whatever stops one, the file stands.
  (void)platform::replaceSymlink(n.name, platform::joinPath(dir, n.link));
  // This link may lie in another directory than the file, so it needs the full path. The link
  // above sits beside the file, where the bare name is enough.
  if (const std::string* logLink = state().logLink; logLink != nullptr && !logLink->empty()) {
    (void)platform::replaceSymlink(path, platform::joinPath(*logLink, n.link));
  }
  return CreatedFile{std::shared_ptr<platform::File>(std::move(file).value()), path};
}

core::Result<CreatedFile> Create(std::string_view tag, TimePoint t, const std::string& dir) {
  // Comes before logDirList, so a call that is too early cannot fix the cached directory list from
  // settings that are not parsed yet.
  if (!varkel::Initialized()) return core::Error::New("log: Create called before varkel.Init");
  if (!dir.empty()) {
    auto created = createInDir(dir, tag, t);
    if (!created.ok()) return core::errorf("log: cannot create log: %v", created.error());
    return created;
  }
  const std::vector<std::string> dirs = logDirList();
  if (dirs.empty()) return core::Error::New("log: no log dirs");
  // Holds only the latest failure; the errors of earlier directories are dropped. The list is not
  // empty here, so it is set whenever the loop runs out.
  core::Error last;
  for (const std::string& d : dirs) {
    auto created = createInDir(d, tag, t);
    if (created.ok()) return created;
    last = created.error();
  }
  return core::errorf("log: cannot create log: %v", last);
}

std::string logFileHeader(TimePoint t, std::string_view previous) {
  const platform::LocalTime lt = platform::localTime(t);
  const build::Toolchain tc = build::toolchain();
  std::string h;
  h += core::format("Log file created at: %04d/%02d/%02d %02d:%02d:%02d\n", lt.year, lt.month, lt.day, lt.hour,
                    lt.minute, lt.second);
  h += core::format("Running on machine: %s\n", hostName());
  h += core::format("Binary: Built on %s (%d)\n", build::TimePST(), build::Time().time_since_epoch().count());
  h += core::format("Binary: Built at %s\n", build::BuildIdentity());
  h += core::format("Binary: Built with %s %s for %s/%s\n", tc.compiler, tc.version, tc.os, tc.arch);
  h += core::format("Previous log: %s\n", previous);
  h += "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
  return h;
}

// Drops whatever is still buffered along with the old error, so rotateFile flushes first. The
// buffer is allocated with the first real file and then reused.
void syncBuffer::bufferedWriter::reset(std::shared_ptr<platform::File> file) {
  file_ = std::move(file);
  n_ = 0;
  err_ = core::Error();
  if (file_ != nullptr && buf_.size() != kBufferSize) buf_.resize(kBufferSize);
}

// The count is of bytes accepted, which may still be in the buffer. Example: with 262000 of 262144
// bytes used, a write of 300 copies 144, flushes, then buffers the other 156. A write that exactly
// fills the buffer stays there until the next write or flush.
logsink::WriteResult syncBuffer::bufferedWriter::write(std::string_view bytes) {
  if (file_ == nullptr) return {0, noFileError()};
  int64_t total = 0;
  while (bytes.size() > buf_.size() - n_ && err_.ok()) {
    size_t taken;
    if (n_ == 0) {
      // Nothing waits in the buffer: a large write goes straight through.
      const platform::WriteCount r = file_->write(bytes);
      taken = r.count;
      err_ = r.error;
    } else {
      taken = buf_.size() - n_;
      std::memcpy(buf_.data() + n_, bytes.data(), taken);
      n_ += taken;
      (void)flush();
    }
    total += static_cast<int64_t>(taken);
    bytes.remove_prefix(taken);
  }
  if (err_) return {total, err_};
  std::memcpy(buf_.data() + n_, bytes.data(), bytes.size());
  n_ += bytes.size();
  return {total + static_cast<int64_t>(bytes.size()), core::Error()};
}

// The order of the tests matters: a writer that has failed keeps reporting its error, while one
// with nothing buffered succeeds even without a file.
core::Error syncBuffer::bufferedWriter::flush() {
  if (err_) return err_;
  if (n_ == 0) return core::Error();
  if (file_ == nullptr) return noFileError();
  const platform::WriteCount r = file_->write(std::string_view(buf_.data(), n_));
  if (r.error) {
    // What did not go out stays at the front, for nobody: the error sticks.
    std::memmove(buf_.data(), buf_.data() + r.count, n_ - r.count);
    n_ -= r.count;
    err_ = r.error;
    return err_;
  }
  n_ = 0;
  return core::Error();
}

syncBuffer::syncBuffer(fileSink* sink, logsink::Severity sev) : sink_(sink), sev_(sev) {}

core::Error syncBuffer::Flush() { return writer_.flush(); }

// Leaves the buffer alone, because it runs without the sink's lock: only bytes that an earlier
// Flush handed to the file are covered.
core::Error syncBuffer::Sync() {
  std::shared_ptr<platform::File> file;
  {
    std::lock_guard lock(fileMu_);
    file = file_;
  }
  if (file == nullptr) return noFileError();
  // Outside the lock: a rotation meanwhile drops its reference, and this
  // one keeps the old file open until the sync is done.
  return file->sync();
}

// A file made at 09.5 s is due at 10.1 s, because the second differs. The first test catches the
// same second of a later minute.
bool syncBuffer::rotationDue(TimePoint now) const {
  // Names have a resolution of one second and never replace a file: a
  // file made within this second stays, even past the limit.
  return now > madeAt_ + std::chrono::seconds(1) ||
         platform::localTime(now).second != platform::localTime(madeAt_).second;
}

logsink::WriteResult syncBuffer::Write(std::string_view bytes) {
  const ModuleState& s = state();
  // The incoming bytes count too: with a limit of 100 and 90 bytes so far, a write of 9 stays and
  // one of 10 asks for a new file. A missing file also leads here, which is how a failed rotation
  // gets retried.
  if (file_ == nullptr || nbytes_ + bytes.size() >= s.maxLogFileBytes) {
    const TimePoint now = s.logClock();
    if (rotationDue(now)) {
      if (core::Error e = rotateFile(now); e) return {0, e};
    }
  }
  // Without a file the write goes nowhere: the old file is finished and
  // closed, and its descriptor may belong to another file by now.
  if (file_ == nullptr) return {0, noFileError()};
  const logsink::WriteResult r = writer_.write(bytes);
  nbytes_ += static_cast<uint64_t>(r.count);
  return r;
}

std::vector<std::string> syncBuffer::filenames() { return names_; }

core::Error syncBuffer::rotateFile(TimePoint t) {
  // Created before the old file is ended, because the trailer names the successor; after a failure
  // that name is empty.
  auto created = Create(logsink::String(sev_), t);
  // Set on failure as well, so that a directory that refuses files is not tried again on every
  // write.
  madeAt_ = t;
  const std::string newPath = created.ok() ? created->path : "";
  std::string previous = "<none>";
  std::shared_ptr<platform::File> next = created.ok() ? created->file : nullptr;
  // The trailer bypasses the buffer, so the buffered lines must be flushed first or they would
  // land after it.
  if (file_ != nullptr) {
    previous = file_->name();
    (void)writer_.flush();
    (void)file_->write("Next log: " + newPath + "\nCONTINUED IN NEXT FILE\n");
  }
  {
    // Only the swap happens under the lock; closing the old file comes after it and does not hold
    // up Sync.
    std::lock_guard lock(fileMu_);
    file_.swap(next);
  }
  // `next` now holds the finished file: it closes when this reference
  // goes, or when a sync that still holds it is done.
  next.reset();
  names_.push_back(newPath);
  nbytes_ = 0;
  writer_.reset(file_);
  if (!created.ok()) return created.error();

  // Goes straight to the file while the buffer is empty, so it precedes every line. Its length
  // starts the new file's count.
  const platform::WriteCount w = file_->write(logFileHeader(t, previous));
  nbytes_ += w.count;
  return w.error;
}

core::Result<std::unique_ptr<flushSyncWriter>> openLogFile(fileSink* sink, logsink::Severity s, TimePoint t) {
  auto writer = std::make_unique<syncBuffer>(sink, s);
  if (core::Error e = writer->rotateFile(t); e) return e;
  return std::unique_ptr<flushSyncWriter>(std::move(writer));
}

void testonly::setHostAndUser(std::string host, std::string user) {
  // Stored as given, without the shortening and replacing that initHostAndUser does.
  hostNameValue() = std::move(host);
  userNameValue() = std::move(user);
}

void testonly::setLogDirs(std::optional<std::vector<std::string>> dirs) {
  LogDirs& d = logDirs();
  std::lock_guard lock(d.mu);
  d.dirs = std::move(dirs);
}

}  // namespace base::log
