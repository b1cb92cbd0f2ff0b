/*
 * Tests the standard-error sink and the file sink by swapping their outputs for in-memory writers.
 * The standard-error tests record the text of each write, while the fake files append named
 * entries to a journal they share, so the order of writes, flushes and syncs across files can be
 * compared as one list. Single-threaded tests pin down routing, byte counts and which of several
 * errors is returned. The last two run flushes on another thread, so there the journal's mutex
 * guards both appending and draining.
 */
#include "base/log/sinks.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    // One Emit makes two writer calls, prefix then line, so an odd size after the append marks a
    // prefix call. It reports a count of 3, unlike the prefix's real length, which lets the total
    // show that the sink adds up reported counts.
    writes.emplace_back(text);
    // The prefix's failure is not the line's.
    if (writes.size() % 2 == 1) return {3, core::Error::New("prefix failed")};
    // lineError is captured by reference, so assigning it further down changes what later calls
    // return.
    return {static_cast<int64_t>(text.size()), lineError};
  });
  for (Severity s : {Severity::INFO, Severity::WARNING, Severity::ERROR, Severity::FATAL}) {
    EXPECT_TRUE(sink.Enabled(record(s)));
  }
  logsink::WriteResult r = sink.Emit(record(Severity::INFO), "line\n");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0], "ERROR: logging before varkel.Init: ");
  EXPECT_EQ(writes[1], "line\n");
  // 3 reported for the prefix plus the 5 bytes of "line\n"; the prefix's error is dropped although
  // its count is kept.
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
  // The journal and mutex are borrowed and must outlive all calls on this file.
  FakeFile(std::string name, std::vector<std::string>* journal, std::mutex* mu)
      : name_(std::move(name)), journal_(journal), mu_(mu) {}
  core::Error Flush() override { return note("flush", flushError); }
  core::Error Sync() override { return note("sync", syncError); }
  logsink::WriteResult Write(std::string_view bytes) override {
    // A write is journalled even when it is set to fail, and its full size is returned beside the
    // error.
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
      // The raw pointer is kept before ownership moves to the sink, so it is good only while the
      // sink holds the file. The index equals the severity's number: files[0] is INFO, files[1]
      // WARNING.
      files.push_back(f.get());
      sink.setWriterForTest(static_cast<Severity>(s), std::move(f));
    }
    return files;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    // Leaves the journal empty, so each call gives only the entries since the previous one.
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
  // Writing goes from ERROR downwards and the first failure is the one returned: ERROR succeeds,
  // WARNING fails, and INFO's later error does not replace it.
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
  // The request already queued keeps its severity; the later ERROR line neither replaces nor
  // raises it.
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
  // All flushes come before the first sync, so INFO's flush error is met before WARNING's sync
  // error. The journal shows that a failure does not stop the remaining steps.
  EXPECT_EQ(sink.flush(Severity::INFO).message(), "flush failed");
  EXPECT_EQ(take(), (std::vector<std::string>{"WARNING flush", "INFO flush", "WARNING sync", "INFO sync"}));
  // INFO is below the requested level, so its flush error plays no part and the sync error comes
  // through.
  EXPECT_EQ(sink.flush(Severity::WARNING).message(), "sync failed");
  EXPECT_EQ(take(), (std::vector<std::string>{"WARNING flush", "WARNING sync"}));
}

TEST_F(FileSinkTest, ManyThreadsWriteAndFlushAtOnce) {
  open(Severity::FATAL);
  std::atomic<bool> stop{false};
  // Bounded: every flush adds entries to the journal, and a flusher left
  // spinning on a loaded machine would fill memory with them.
  std::thread flusher([&] {
    for (int i = 0; i < 2000 && !stop.load(); ++i) (void)sink.flush(Severity::INFO);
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
  // Set only after the writers are joined, so the flusher can overlap them until its 2000 rounds
  // run out.
  stop.store(true);
  flusher.join();
  // Whatever its t, a thread's 300 lines hold 75 of each severity. Six threads give 450 of each,
  // hence 450 * 10 = 4500 writes; flush and sync entries are not counted.
  size_t writes = 0;
  for (const std::string& j : take()) writes += j.find(" write ") != std::string::npos;
  // Each line lands in its own file and all below: 1 + 2 + 3 + 4 per four lines.
  EXPECT_EQ(writes, 6u * 300u / 4u * 10u);
}

// The flush task never ends; its sink and files live for the process.
TEST(FlushDaemon, FlushesOnEachRequestAndOnEveryTick) {
  struct World {
    std::mutex mu;
    std::vector<std::string> journal;
    // The tick interval is longer than the 1500 ms wait below, so entries gathered in that wait
    // come from the request and not from a tick.
    fileSink sink{std::chrono::milliseconds(2000)};
  };
  // Static, so the lambdas can use it without a capture, and never deleted, because the detached
  // thread goes on using it after the test returns.
  static World* world = new World();
  auto take = [] {
    std::lock_guard lock(world->mu);
    return std::exchange(world->journal, {});
  };
  // Every file is in place before the daemon starts, so its first flush already finds all of them.
  for (int s = 0; s < logsink::kNumSeverities; ++s) {
    world->sink.setWriterForTest(static_cast<Severity>(s), std::make_unique<FakeFile>(logsink::String(static_cast<Severity>(s)),
                                                                                      &world->journal, &world->mu));
  }
  std::thread([] { world->sink.flushDaemon(); }).detach();

  // A WARNING line asks for the files from FATAL down to WARNING, not INFO.
  (void)world->sink.Emit(record(Severity::WARNING), "w\n");
  const std::vector<std::string> wantRequest = {"WARNING write w\n", "INFO write w\n", "FATAL flush", "ERROR flush",
                                                "WARNING flush", "FATAL sync", "ERROR sync", "WARNING sync"};
  std::vector<std::string> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (got.size() < wantRequest.size() && std::chrono::steady_clock::now() < deadline) {
    // Entries may arrive over several rounds; appending each batch keeps the journal's order for
    // the exact comparison.
    for (std::string& j : take()) got.push_back(std::move(j));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(got, wantRequest);  // well before the first tick

  // A tick flushes every file, INFO included.
  got.clear();
  const auto tickDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // "INFO sync" is the last entry of a full flush, so once it is seen the "INFO flush" checked
  // below has been collected too. Five seconds leave room for two ticks.
  while (std::find(got.begin(), got.end(), "INFO sync") == got.end() && std::chrono::steady_clock::now() < tickDeadline) {
    for (std::string& j : take()) got.push_back(std::move(j));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(std::find(got.begin(), got.end(), "INFO flush"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "INFO sync"), got.end());
}

}  // namespace
}  // namespace base::log
