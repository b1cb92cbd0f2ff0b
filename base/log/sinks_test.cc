#include "base/log/sinks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace base::log {
namespace {

using logsink::Severity;

logsink::Meta record(Severity s) {
  logsink::Meta m;
  m.Severity = s;
  return m;
}

TEST(StderrSink, BeforeTheStartUpMarkTakesEverythingBehindThePrefix) {
  stderrSink sink;
  std::vector<std::string> writes;
  core::Error lineError;
  sink.setWriterForTest([&](std::string_view text) -> logsink::WriteResult {
    writes.emplace_back(text);
    // The prefix's failure is not the line's.
    if (writes.size() % 2 == 1) return {3, core::Error::New("prefix failed")};
    return {static_cast<int64_t>(text.size()), lineError};
  });
  for (Severity s : {Severity::INFO, Severity::WARNING, Severity::ERROR, Severity::FATAL}) {
    EXPECT_TRUE(sink.Enabled(record(s)));
  }
  logsink::WriteResult r = sink.Emit(record(Severity::INFO), "line\n");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "ERROR: logging before varkel.Init: ");
  EXPECT_EQ(writes[1], "line\n");
  EXPECT_EQ(r.count, 3 + 5);
  EXPECT_TRUE(r.error.ok());

  lineError = core::Error::New("line failed");
  r = sink.Emit(record(Severity::ERROR), "x\n");
  EXPECT_EQ(r.error.message(), "line failed");
  EXPECT_EQ(r.count, 3 + 2);
}

// A log file in memory; every call lands in one shared journal.
class FakeFile : public flushSyncWriter {
 public:
  FakeFile(std::string name, std::vector<std::string>* journal, std::mutex* mu)
      : name_(std::move(name)), journal_(journal), mu_(mu) {}
  core::Error Flush() override { return note("flush", flushError); }
  core::Error Sync() override { return note("sync", syncError); }
  logsink::WriteResult Write(std::string_view bytes) override {
    note("write " + std::string(bytes), core::Error());
    return {static_cast<int64_t>(bytes.size()), writeError};
  }
  std::vector<std::string> filenames() override { return {name_}; }

  core::Error flushError;
  core::Error syncError;
  core::Error writeError;

 private:
  core::Error note(const std::string& what, const core::Error& result) {
    std::lock_guard lock(*mu_);
    journal_->push_back(name_ + " " + what);
    return result;
  }
  std::string name_;
  std::vector<std::string>* journal_;
  std::mutex* mu_;
};

class FileSinkTest : public ::testing::Test {
 protected:
  // Opens files for INFO up to `top`; gives the writers.
  std::vector<FakeFile*> open(Severity top) {
    std::vector<FakeFile*> files;
    for (int s = 0; s <= static_cast<int>(top); ++s) {
      auto f = std::make_unique<FakeFile>(logsink::String(static_cast<Severity>(s)), &journal, &mu);
      files.push_back(f.get());
      sink.setWriterForTest(static_cast<Severity>(s), std::move(f));
    }
    return files;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(journal, {});
  }

  fileSink sink;
  std::mutex mu;
  std::vector<std::string> journal;
};

TEST_F(FileSinkTest, TakesNothingBeforeTheStartUpMarkAndMakesNoFile) {
  for (Severity s : {Severity::INFO, Severity::FATAL}) EXPECT_FALSE(sink.Enabled(record(s)));
  const logsink::WriteResult r = sink.Emit(record(Severity::WARNING), "w\n");
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.error.message(), "log: Create called before varkel.Init");
  EXPECT_FALSE(sink.takeFlushRequestForTest());
}

TEST_F(FileSinkTest, ALineGoesIntoItsFileAndEveryLowerOne) {
  std::vector<FakeFile*> files = open(Severity::FATAL);
  files[1]->writeError = core::Error::New("warning file failed");
  files[0]->writeError = core::Error::New("info file failed");
  const logsink::WriteResult r = sink.Emit(record(Severity::ERROR), "e\n");
  EXPECT_EQ(take(), (std::vector<std::string>{"ERROR write e\n", "WARNING write e\n", "INFO write e\n"}));
  EXPECT_EQ(r.count, 2);  // the whole line, also after a failed write
  EXPECT_EQ(r.error.message(), "warning file failed");
  (void)sink.Emit(record(Severity::INFO), "i\n");
  EXPECT_EQ(take(), (std::vector<std::string>{"INFO write i\n"}));
}

TEST_F(FileSinkTest, FlushRequestsAboveTheBufferingLevelAtMostOneQueued) {
  open(Severity::FATAL);
  (void)sink.Emit(record(Severity::INFO), "i\n");
  EXPECT_FALSE(sink.takeFlushRequestForTest());  // INFO stays buffered
  (void)sink.Emit(record(Severity::WARNING), "w1\n");
  (void)sink.Emit(record(Severity::ERROR), "e\n");  // dropped: one is queued
  EXPECT_EQ(sink.takeFlushRequestForTest(), Severity::WARNING);
  EXPECT_FALSE(sink.takeFlushRequestForTest());
}

TEST_F(FileSinkTest, FlushFromFatalDownThenSyncOutsideTheLock) {
  std::vector<FakeFile*> files = open(Severity::WARNING);
  files[1]->syncError = core::Error::New("sync failed");
  files[0]->flushError = core::Error::New("flush failed");
  take();
  EXPECT_TRUE(sink.flush(Severity::ERROR).ok());  // no ERROR or FATAL file: nothing
  EXPECT_TRUE(take().empty());
  EXPECT_EQ(sink.flush(Severity::INFO).message(), "flush failed");
  EXPECT_EQ(take(), (std::vector<std::string>{"WARNING flush", "INFO flush", "WARNING sync", "INFO sync"}));
  EXPECT_EQ(sink.flush(Severity::WARNING).message(), "sync failed");
  EXPECT_EQ(take(), (std::vector<std::string>{"WARNING flush", "WARNING sync"}));
}

TEST_F(FileSinkTest, ManyThreadsWriteAndFlushAtOnce) {
  open(Severity::FATAL);
  std::atomic<bool> stop{false};
  std::thread flusher([&] {
    while (!stop.load()) (void)sink.flush(Severity::INFO);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        (void)sink.Emit(record(static_cast<Severity>((t + i) % 4)), "line\n");
        (void)sink.takeFlushRequestForTest();
      }
    });
  }
  for (auto& w : writers) w.join();
  stop.store(true);
  flusher.join();
  size_t writes = 0;
  for (const std::string& j : take()) writes += j.find(" write ") != std::string::npos;
  // Each line lands in its own file and all below: 1 + 2 + 3 + 4 per four lines.
  EXPECT_EQ(writes, 6u * 300u / 4u * 10u);
}

}  // namespace
}  // namespace base::log
