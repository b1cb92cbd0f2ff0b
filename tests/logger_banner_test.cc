// The levelled logger's start-up hook as the maker's start-up step would
// run it, in a helper that runs the program's start-up first
// (logger_banner_helper): the version output, and the banner in the INFO
// log file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/build/build.h"
#include "core/format/format.h"
#include "core/text/text.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, with no error. Binary mode
// leaves the bytes as the helper wrote them.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Single quotes for the shell; a newline inside them stays a newline.
std::string quoted(const std::string& s) {
  std::string q = "'";
  // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
  // added and the string reopened: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// 07:08:09 on 15 December 2026, Pacific Standard Time.
constexpr const char* kClock = "1797347289";

class BannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = platform::makePrivateTempDir("logger_banner_test");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    // Symlinks are resolved because the banner's working directory is compared with this path as
    // text, and a temporary directory reached through a link would have two spellings.
    root_ = fs::canonical(*dir);
    logs_ = root_ / "logs";
    fs::create_directories(logs_);
    // summary() is worked out in this process but compared with the helper's output, so both must
    // start from the same build data.
    base::build::testonly::initWith({});  // the helper is linked without stamps
  }
  // Also runs when SetUp stopped at its assertion; root_ is then still empty and nothing is
  // removed.
  void TearDown() override { fs::remove_all(root_); }

  // Runs the helper in `cwd` with `env` (assignments) and `args`; its log
  // directory is logs_, its zone the Pacific one.
  Outcome runHelper(const std::string& env, const std::vector<std::string>& args, const fs::path& cwd) {
    std::string argText;
    for (const std::string& a : args) argText += " " + quoted(a);
    const fs::path out = root_ / "out", err = root_ / "err", status = root_ / "status";
    // `env` goes in unquoted so that it can hold several assignments; a value with a space needs
    // the caller's own quotes. The assignments follow the -u options, so a setting inherited from
    // the test's environment cannot reach the helper. The status goes through a file because the
    // shell's own result is that of the final echo.
    const std::string line = core::format(
        "cd %s && env -u VARKEL_MAX_LOG_MB -u VARKEL_STDERRTHRESHOLD -u VARKEL_LOGTOSTDERR -u VARKEL_ALSOLOGTOSTDERR "
        "-u BANNER_HELPER_FLAGS -u BANNER_HELPER_CLOCK -u BANNER_HELPER_REMOVE_CWD TZ=America/Los_Angeles VARKEL_LOG_DIR=%s "
        "TMPDIR=%s TMP=%s TEST_TMPDIR=%s %s %s%s < /dev/null > %s 2> %s; echo $? > %s",
        quoted(cwd.string()), quoted(logs_.string()), quoted(logs_.string()), quoted(logs_.string()),
        quoted(logs_.string()), env, BANNER_HELPER, argText, quoted(out.string()), quoted(err.string()),
        quoted(status.string()));
    (void)std::system(line.c_str());
    Outcome r;
    r.status = std::atoi(readAll(status).c_str());
    r.out = readAll(out);
    r.err = readAll(err);
    return r;
  }

  // The INFO log file's messages: every line's header taken off (a
  // message's continuation lines have none).
  std::string infoMessages(std::string* pid) {
    // Joining works whether the link holds a bare file name or a full path, since an absolute
    // right-hand side replaces logs_. A missing link throws, which fails the test.
    const fs::path file = logs_ / fs::read_symlink(logs_ / "logger_banner_helper.INFO");
    // The process id is the part of the log file's name after its last dot; the tests expect the
    // banner's first line to show the same number.
    const std::string name = file.filename().string();
    *pid = name.substr(name.rfind('.') + 1);
    const std::string content = readAll(file);
    const std::string lastHeaderLine = "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
    const size_t body = content.find(lastHeaderLine);
    // The marker matches no expected banner, so the comparison fails and prints the whole file.
    if (body == std::string::npos) return "(no header) " + content;
    // Only the thread id and the source line may vary. A line with another severity, time or
    // source file keeps its header and so fails the comparison.
    const std::regex lineHeader(R"(^I1215 07:08:09\.000000 +\d+ banner\.cc:\d+\] )");
    std::string messages;
    std::istringstream lines(content.substr(body + lastHeaderLine.size()));
    for (std::string l; std::getline(lines, l);) messages += std::regex_replace(l, lineHeader, "") + "\n";
    return messages;
  }

  std::string summary() const { return std::string(core::text::trimSpace(base::build::Summary(""))); }

  // Holds the out, err and status files beside logs_, so a check that logs_ is empty sees only
  // what the logger left.
  fs::path root_;
  fs::path logs_;
};

TEST_F(BannerTest, LogsTheBannerIntoTheInfoFile) {
  const Outcome r = runHelper(core::format("BANNER_HELPER_CLOCK=%s", kClock), {"one", "it's", "two\nlines", ""}, root_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "flushed\n");  // the exit function ran, and flushed the file
  std::string pid;
  const std::string messages = infoMessages(&pid);
  // The argument with a newline covers two lines of the file, and the second has no header to take
  // off.
  EXPECT_EQ(messages, "Process id " + pid + "\n" +
                          "Current working directory " + root_.string() + "\n" +
                          "Current timezone is PST (currently UTC -08:00)\n" +
                          summary() + "\n" +
                          "Command line arguments:\n" +
                          " argv[0]: '" BANNER_HELPER "'\n"
                          " argv[1]: 'one'\n"
                          " argv[2]: 'it's'\n"
                          " argv[3]: 'two\nlines'\n"
                          " argv[4]: ''\n");
}

TEST_F(BannerTest, WithoutAWorkingDirectoryOnlyAVerboseLineStandsForIt) {
  struct Case {
    std::string flags;
    std::string want;
  } cases[] = {
      {"v=1", "Failed currentDirectory() = , getcwd: no such file or directory\n"},
      {"v=0", ""},
  };
  for (const Case& c : cases) {
    // The helper removes its working directory, which works only while that is empty; the captured
    // output therefore goes to root_, and each case has a directory of its own.
    const fs::path gone = root_ / ("gone-" + c.flags);
    fs::create_directories(gone);
    // Clears the previous case's file and link, so infoMessages can only find this run's log.
    fs::remove_all(logs_);
    fs::create_directories(logs_);
    const Outcome r = runHelper(core::format("BANNER_HELPER_CLOCK=%s BANNER_HELPER_REMOVE_CWD=1 BANNER_HELPER_FLAGS=%s", kClock, c.flags),
                            {}, gone);
    EXPECT_EQ(r.status, 0) << c.flags;
    std::string pid;
    const std::string messages = infoMessages(&pid);
    EXPECT_EQ(messages, "Process id " + pid + "\n" + c.want +
                                      "Current timezone is PST (currently UTC -08:00)\n" + summary() + "\n" +
                                      "Command line arguments:\n"
                                      " argv[0]: '" BANNER_HELPER "'\n")
        << c.flags;
  }
}

TEST_F(BannerTest, VersionPrintsNameAndSummaryAndExitsZero) {
  // silent_init keeps only the banner back.
  for (const std::string flags : {"version=true", "'version=true silent_init=true'"}) {
    const Outcome r = runHelper("BANNER_HELPER_FLAGS=" + flags, {"x"}, root_);
    EXPECT_EQ(r.status, 0) << flags;
    // Here the summary is compared untrimmed, with a newline after it, unlike the banner's trimmed
    // line.
    EXPECT_EQ(r.out, "logger_banner_helper\n" + base::build::Summary("") + "\n") << flags;
    EXPECT_EQ(r.err, "flushed\n") << flags;
    EXPECT_TRUE(fs::is_empty(logs_)) << flags;
  }
}

// No clock is fixed here, as no log line is left whose time could be compared.
TEST_F(BannerTest, SilentInitLogsNothing) {
  const Outcome r = runHelper("BANNER_HELPER_FLAGS=silent_init=true", {"x"}, root_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "flushed\n");
  EXPECT_TRUE(fs::is_empty(logs_));
}

}  // namespace
