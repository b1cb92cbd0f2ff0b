// The log files with the start-up mark set, which makes this binary's
// process-wide state its own: it runs apart from the other logger tests.
#include "base/log/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "base/build/build.h"
#include "base/log/log.h"
#include "base/varkel/varkel.h"
#include "platform/files.h"
#include "platform/testing/scoped_env.h"

namespace base::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::ScopedEnv;

// Names and headers are in the local zone: a fixed one, set before any
// time is broken down.
const ScopedEnv kZone("TZ", "America/Los_Angeles");

// 07:08:09 on 15 December 2026, Pacific Standard Time.
const TimePoint kT0 = TimePoint(std::chrono::seconds(1797347289));

std::atomic<int64_t> fakeNanos{0};
TimePoint fakeNow() { return TimePoint(std::chrono::nanoseconds(fakeNanos.load())); }
void setNow(TimePoint t) { fakeNanos.store(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()); }

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::string kName = "encoder.exe.host1.user1.log.INFO.20261215-070809.4242";

class LogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::makePrivateTempDir("log_files_test");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    root_ = *dir;
    build::testonly::initWith({});
    ModuleState& s = state();
    s.programName = "encoder.exe";
    s.pid = 4242;
    s.maxLogFileBytes = uint64_t{200} << 20;
    s.logClock = &fakeNow;
    s.logDir = &logDir_;
    s.logLink = &logLink_;
    setNow(kT0);
    testonly::setHostAndUser("host1", "user1");
    testonly::setLogDirs(std::vector<std::string>{root_});
    varkel::testonly::setInitialized(true);
  }
  void TearDown() override {
    varkel::testonly::setInitialized(false);
    testonly::setLogDirs(std::nullopt);
    state().logDir = nullptr;
    state().logLink = nullptr;
    fs::remove_all(root_);
  }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  std::string mkdir(const std::string& rel) const {
    fs::create_directories(path(rel));
    return path(rel);
  }

  std::string root_;
  std::string logDir_;
  std::string logLink_;
};

TEST_F(LogFilesTest, NamesTheFileAndItsLink) {
  const LogName n = logName("INFO", kT0);
  EXPECT_EQ(n.name, kName);
  EXPECT_EQ(n.link, "encoder.exe.INFO");
  // The time is the local one, to the second.
  EXPECT_EQ(logName("FATAL", kT0 + 17h + 999ms).name, "encoder.exe.host1.user1.log.FATAL.20261216-000809.4242");
}

TEST_F(LogFilesTest, CandidateDirectoriesInOrder) {
  const std::string cwd = *platform::currentDirectory();
  struct Case {
    std::string logDir;
    std::optional<std::string> testTmpdir, tmpdir, tmp;
    std::vector<std::string> want;
  } cases[] = {
      {"", std::nullopt, std::nullopt, std::nullopt, {"/export/hda3/tmp", "/tmp"}},
      {"/l", "/t", "/d", "/m", {"/l", "/t", "/d", "/m", "/export/hda3/tmp", "/tmp"}},
      // Empty is skipped, duplicates stay.
      {"", "", "/same", "/same", {"/same", "/same", "/export/hda3/tmp", "/tmp"}},
      // Relative against the current directory; absolute ones unchanged.
      {"logs", std::nullopt, "./a/../b", "/x/../y", {cwd + "/logs", cwd + "/b", "/x/../y", "/export/hda3/tmp", "/tmp"}},
  };
  for (const Case& c : cases) {
    logDir_ = c.logDir;
    ScopedEnv a("TEST_TMPDIR", c.testTmpdir), b("TMPDIR", c.tmpdir), d("TMP", c.tmp);
    EXPECT_EQ(createLogDirs(), c.want) << c.logDir;
  }
}

TEST_F(LogFilesTest, CreationIsExclusiveAndFallsBackInOrder) {
  // Beside an existing file of the same name, the same name fails as the
  // platform says, unchanged.
  ASSERT_TRUE(createInDir(root_, "INFO", kT0).ok());
  auto again = createInDir(root_, "INFO", kT0);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "open " + path(kName) + ": file exists");

  // The next candidate takes it.
  const std::string second = mkdir("second");
  testonly::setLogDirs(std::vector<std::string>{root_, second});
  auto created = Create("INFO", kT0);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(created->path, second + "/" + kName);
  EXPECT_TRUE(fs::is_regular_file(created->path));

  // All fail: the last one's error.
  testonly::setLogDirs(std::vector<std::string>{path("missing1"), second});
  EXPECT_EQ(Create("INFO", kT0).error().message(), "log: cannot create log: open " + second + "/" + kName + ": file exists");
  testonly::setLogDirs(std::vector<std::string>{second, path("missing2")});
  EXPECT_EQ(Create("INFO", kT0).error().message(),
            "log: cannot create log: open " + path("missing2/" + kName) + ": no such file or directory");
  // A directory given: that one only.
  EXPECT_EQ(Create("INFO", kT0, path("missing3")).error().message(),
            "log: cannot create log: open " + path("missing3/" + kName) + ": no such file or directory");
  testonly::setLogDirs(std::vector<std::string>{});
  EXPECT_EQ(Create("INFO", kT0).error().message(), "log: no log dirs");

  // Before the start-up mark nothing is made, anywhere.
  varkel::testonly::setInitialized(false);
  const std::string third = mkdir("third");
  EXPECT_EQ(Create("WARNING", kT0, third).error().message(), "log: Create called before varkel.Init");
  EXPECT_TRUE(fs::is_empty(third));
}

TEST_F(LogFilesTest, LinksBesideTheFileAndInLogLinkReplacingOnlyLinks) {
  logLink_ = mkdir("links");
  ASSERT_TRUE(createInDir(root_, "INFO", kT0).ok());
  EXPECT_EQ(fs::read_symlink(path("encoder.exe.INFO")), kName);
  EXPECT_EQ(fs::read_symlink(path("links/encoder.exe.INFO")), path(kName));

  // The next file takes both links over.
  const std::string next = "encoder.exe.host1.user1.log.INFO.20261215-070810.4242";
  ASSERT_TRUE(createInDir(root_, "INFO", kT0 + 1s).ok());
  EXPECT_EQ(fs::read_symlink(path("encoder.exe.INFO")), next);
  EXPECT_EQ(fs::read_symlink(path("links/encoder.exe.INFO")), path(next));

  // Someone's file or directory where a link would go stays; the log file
  // is made all the same.
  std::ofstream(path("encoder.exe.WARNING")) << "mine";
  fs::create_directory(path("links/encoder.exe.WARNING"));
  ASSERT_TRUE(createInDir(root_, "WARNING", kT0).ok());
  EXPECT_EQ(readAll(path("encoder.exe.WARNING")), "mine");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(path("links/encoder.exe.WARNING"))));
  EXPECT_TRUE(fs::is_regular_file(path("encoder.exe.host1.user1.log.WARNING.20261215-070809.4242")));
}

std::string header(const std::string& previous) {
  const build::Toolchain tc = build::toolchain();
  return "Log file created at: 2026/12/15 07:08:09\n"
         "Running on machine: host1\n"
         "Binary: Built on Dec 31 1969 16:00:00 -0800 (0)\n"
         "Binary: Built at redacted@redacted:.\n"
         "Binary: Built with " + tc.compiler + " " + tc.version + " for " + tc.os + "/" + tc.arch + "\n"
         "Previous log: " + previous + "\n"
         "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
}

TEST_F(LogFilesTest, RotatesPastTheLimitWithTrailerAndHeaders) {
  syncBuffer w(nullptr, logsink::Severity::INFO);
  ASSERT_TRUE(w.rotateFile(kT0).ok());
  const std::string first = path(kName);
  EXPECT_EQ(readAll(first), header("<none>"));

  state().maxLogFileBytes = header("<none>").size() + 10;
  setNow(kT0 + 500ms);
  EXPECT_EQ(w.Write("12345").count, 5);
  // At the limit, but the file is of this second: it takes the write.
  setNow(kT0 + 999ms);
  EXPECT_EQ(w.Write("abcdefghij").count, 10);
  EXPECT_EQ(w.filenames().size(), 1u);

  setNow(kT0 + 1s);
  EXPECT_EQ(w.Write("next\n").count, 5);
  const std::string second = path("encoder.exe.host1.user1.log.INFO.20261215-070810.4242");
  EXPECT_EQ(w.filenames(), (std::vector<std::string>{first, second}));
  EXPECT_EQ(readAll(first), header("<none>") + "12345abcdefghij" + "Next log: " + second + "\nCONTINUED IN NEXT FILE\n");
  ASSERT_TRUE(w.Flush().ok());
  ASSERT_TRUE(w.Sync().ok());
  std::string secondHeader = header(first);
  secondHeader.replace(secondHeader.find("07:08:09"), 8, "07:08:10");
  EXPECT_EQ(readAll(second), secondHeader + "next\n");

  // After a rotation the count is the header's: one byte short of the
  // limit stays, the byte that reaches it moves on.
  state().maxLogFileBytes = secondHeader.size() + 5 + 5;
  setNow(kT0 + 3s);
  EXPECT_EQ(w.Write("1234").count, 4);
  EXPECT_EQ(w.filenames().size(), 2u);
  EXPECT_EQ(w.Write("5").count, 1);
  EXPECT_EQ(w.filenames().size(), 3u);
}

TEST_F(LogFilesTest, OneRotationPerSecondAtMost) {
  struct Case {
    std::chrono::milliseconds madeAt, now;
    bool rotates;
  } cases[] = {
      {0ms, 999ms, false},      // same second
      {500ms, 1100ms, true},    // the next second, though not a second later
      {0ms, 1000ms, true},
      {0ms, 60000ms, true},     // the same second of the minute, a minute on
      {500ms, -200ms, true},    // the clock went back into another second
      {900ms, 200ms, false},    // back within the same second
  };
  state().maxLogFileBytes = 0;  // every write asks
  int n = 0;
  for (const Case& c : cases) {
    const std::string dir = mkdir("case" + std::to_string(n++));
    testonly::setLogDirs(std::vector<std::string>{dir});
    syncBuffer w(nullptr, logsink::Severity::INFO);
    ASSERT_TRUE(w.rotateFile(kT0 + c.madeAt).ok());
    setNow(kT0 + c.now);
    EXPECT_EQ(w.Write("x").count, 1);
    EXPECT_EQ(w.filenames().size(), c.rotates ? 2u : 1u) << c.madeAt.count() << " " << c.now.count();
  }
}

TEST_F(LogFilesTest, AfterAFailedRotationNothingIsWrittenUntilOneSucceeds) {
  syncBuffer w(nullptr, logsink::Severity::INFO);
  ASSERT_TRUE(w.rotateFile(kT0).ok());
  const std::string first = path(kName);
  ASSERT_EQ(w.Write("kept\n").count, 5);

  state().maxLogFileBytes = 0;
  testonly::setLogDirs(std::vector<std::string>{path("gone")});
  setNow(kT0 + 2s);
  logsink::WriteResult r = w.Write("lost\n");
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.error.message(), "log: cannot create log: open " + path("gone") +
                                   "/encoder.exe.host1.user1.log.INFO.20261215-070811.4242: no such file or directory");
  EXPECT_EQ(w.filenames(), (std::vector<std::string>{first, ""}));
  const std::string finished = header("<none>") + "kept\n" + "Next log: \nCONTINUED IN NEXT FILE\n";
  EXPECT_EQ(readAll(first), finished);

  // Within that second no retry; nothing goes anywhere.
  std::ofstream other(path("other"));  // likely takes the old file's descriptor number
  r = w.Write("lost too\n");
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.error.message(), "log: no open log file");
  EXPECT_EQ(w.Sync().message(), "log: no open log file");
  EXPECT_TRUE(w.Flush().ok());
  other.close();
  EXPECT_EQ(readAll(first), finished);
  EXPECT_EQ(readAll(path("other")), "");

  // A later second retries, and a new file starts the chain afresh.
  testonly::setLogDirs(std::vector<std::string>{root_});
  state().maxLogFileBytes = uint64_t{200} << 20;
  setNow(kT0 + 4s);
  EXPECT_EQ(w.Write("back\n").count, 5);
  const std::string third = path("encoder.exe.host1.user1.log.INFO.20261215-070813.4242");
  EXPECT_EQ(w.filenames(), (std::vector<std::string>{first, "", third}));
  ASSERT_TRUE(w.Flush().ok());
  EXPECT_TRUE(w.Sync().ok());
  const std::string content = readAll(third);
  EXPECT_NE(content.find("Previous log: <none>\n"), std::string::npos);
  EXPECT_EQ(content.substr(content.size() - 5), "back\n");
}

TEST_F(LogFilesTest, SyncMeetsRotationsOnAFileThatStaysOpen) {
  syncBuffer w(nullptr, logsink::Severity::INFO);
  ASSERT_TRUE(w.rotateFile(kT0).ok());
  state().maxLogFileBytes = 0;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::thread syncer([&] {
    while (!done.load()) {
      if (w.Sync()) failures.fetch_add(1);
    }
  });
  // The writer's own thread, as under the sink's lock: each write a new file.
  for (int i = 1; i <= 150; ++i) {
    setNow(kT0 + std::chrono::seconds(2 * i));
    ASSERT_EQ(w.Write("line\n").count, 5);
  }
  done.store(true);
  syncer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(w.filenames().size(), 151u);
}

TEST_F(LogFilesTest, TheFileSinkOpensFilesFromInfoUpAndRetriesAFailedOne) {
  fileSink sink;
  logsink::Meta error;
  error.Severity = logsink::Severity::ERROR;
  logsink::Meta info;
  info.Severity = logsink::Severity::INFO;

  testonly::setLogDirs(std::vector<std::string>{path("gone")});
  logsink::WriteResult r = sink.Emit(info, "i\n");
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.error.message().rfind("log: cannot create log: open " + path("gone/"), 0), 0u) << r.error.message();

  testonly::setLogDirs(std::vector<std::string>{root_});
  EXPECT_TRUE(sink.Emit(info, "i\n").error.ok());
  EXPECT_TRUE(sink.Emit(error, "e\n").error.ok());
  ASSERT_TRUE(sink.Flush().ok());
  // One link per severity, each to a file with its header and its lines.
  const std::map<std::string, std::string> want = {
      {"INFO", "i\ne\n"}, {"WARNING", "e\n"}, {"ERROR", "e\n"}};
  for (const auto& [tag, lines] : want) {
    const std::string content = readAll(path("encoder.exe." + tag));
    ASSERT_GT(content.size(), lines.size()) << tag;
    EXPECT_EQ(content.rfind("Log file created at: ", 0), 0u) << tag;
    EXPECT_NE(content.find("\nPrevious log: <none>\n"), std::string::npos) << tag;
    EXPECT_EQ(content.substr(content.size() - lines.size()), lines) << tag;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(path("encoder.exe.FATAL"))));
}

}  // namespace
}  // namespace base::log
