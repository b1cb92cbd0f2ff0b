// The levelled logger as the real program shows it at every start and exit:
// its environment variables, its one start-up line, its exit statuses, and
// that nothing of its dormant parts (log files, banner, flags) ever shows.
// The program runs against a fake DevTools server, so no browser is needed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "browser/cdp_client/fake_cdp_server.h"
#include "core/format/format.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Single quotes for bash.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

struct Outcome {
  int status = -1;  // as bash gives it: 128 + the signal for a signal
  std::string out;
  std::string err;
  std::vector<std::string> errLines;
  Clock::duration took{};
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / core::format("encoder_logger_%x", rd());
    tmp_ = dir_ / "tmp";
    fs::create_directories(tmp_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs the encoder with `env` (assignments, each quoted by the caller if
  // need be) and `args`, empty standard input, and the temporary directories
  // pointed at a directory of the test's own. `redirect` replaces the
  // standard-error redirection. Everything else of the environment is the
  // test's, less the logger's own variables. `before` runs first in the
  // same shell. A run that hangs is killed after a minute.
  Outcome encoder(const std::string& env, const std::string& args = "", const std::string& redirect = "",
             const std::string& before = "") {
    const fs::path out = dir_ / "out";
    const fs::path err = dir_ / "err";
    const fs::path status = dir_ / "status";
    const std::string line = core::format(
        "ulimit -c 0; %s timeout -s KILL 60 env -u VARKEL_MAX_LOG_MB -u VARKEL_LOG_DIR -u VARKEL_STDERRTHRESHOLD -u VARKEL_LOGTOSTDERR "
        "-u VARKEL_ALSOLOGTOSTDERR TMPDIR=%s TMP=%s TEST_TMPDIR=%s %s %s %s < /dev/null > %s %s; echo $? > %s",
        before, quoted(tmp_.string()), quoted(tmp_.string()), quoted(tmp_.string()), env, ENCODER_BIN, args,
        quoted(out.string()), redirect.empty() ? "2> " + quoted(err.string()) : redirect, quoted(status.string()));
    Outcome r;
    const auto start = Clock::now();
    // The shell's own report of a child ended by a signal is not the run's.
    (void)std::system(("bash -c " + quoted(line) + " 2>/dev/null").c_str());
    r.took = Clock::now() - start;
    r.status = std::atoi(readFile(status).c_str());
    r.out = readFile(out);
    r.err = readFile(err);
    for (size_t start = 0; start < r.err.size();) {
      size_t nl = r.err.find('\n', start);
      if (nl == std::string::npos) nl = r.err.size();
      r.errLines.push_back(r.err.substr(start, nl - start));
      start = nl + 1;
    }
    return r;
  }

  // An endpoint that refuses: the entry point's status-1 end, after start-up.
  static std::string refused() { return "OSKEL_BROWSER_WS_URL=ws://127.0.0.1:1/devtools/browser/none"; }

  // Whatever the run left in the temporary directory.
  std::vector<std::string> leftInTmp() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(tmp_)) names.push_back(e.path().string());
    return names;
  }

  fs::path dir_;
  fs::path tmp_;
};

// The one line of a bad setting: the variable, its text quoted, the cause.
std::regex parsingError(const std::string& name) {
  return std::regex("log: error parsing " + name + "=\".*\": .+");
}

TEST_F(LoggerTest, BadNumbersAndBooleansStopWithStatusTwo) {
  struct Case {
    std::string name;
    std::string text;
  };
  const Case cases[] = {
      {"VARKEL_MAX_LOG_MB", "08"},          {"VARKEL_MAX_LOG_MB", "abc"},   {"VARKEL_MAX_LOG_MB", "-1"},
      {"VARKEL_MAX_LOG_MB", " 1"},          {"VARKEL_MAX_LOG_MB", "1.5"},   {"VARKEL_MAX_LOG_MB", "18446744073709551616"},
      {"VARKEL_LOGTOSTDERR", "yes"},        {"VARKEL_LOGTOSTDERR", " true"}, {"VARKEL_LOGTOSTDERR", "on"},
      {"VARKEL_ALSOLOGTOSTDERR", "yes"},    {"VARKEL_ALSOLOGTOSTDERR", " true"},
  };
  for (const Case& c : cases) {
    const Outcome r = encoder(c.name + "=" + quoted(c.text) + " " + refused());
    EXPECT_EQ(r.status, 2) << c.name << "=" << c.text << "\n" << r.err;
    ASSERT_EQ(r.errLines.size(), 1u) << r.err;
    EXPECT_TRUE(std::regex_match(r.errLines[0], parsingError(c.name))) << r.errLines[0];
    EXPECT_NE(r.errLines[0].find(core::format("%s=%q: ", c.name, c.text)), std::string::npos) << r.errLines[0];
    EXPECT_TRUE(r.out.empty());
  }
}

TEST_F(LoggerTest, GoodAndEmptySettingsStartQuietly) {
  // Each reaches the entry point, whose refused endpoint ends it with 1 and
  // nothing printed.
  const std::string settings[] = {
      "VARKEL_MAX_LOG_MB=010",       "VARKEL_MAX_LOG_MB=0x10",       "VARKEL_MAX_LOG_MB=1_000",
      "VARKEL_MAX_LOG_MB=0",         "VARKEL_MAX_LOG_MB=18446744073709551615",
      "VARKEL_MAX_LOG_MB=",          "VARKEL_LOGTOSTDERR=T",         "VARKEL_ALSOLOGTOSTDERR=False",
      "VARKEL_LOGTOSTDERR=",         "VARKEL_STDERRTHRESHOLD=",      "VARKEL_STDERRTHRESHOLD=fatal",
      "VARKEL_STDERRTHRESHOLD=+3",   "VARKEL_STDERRTHRESHOLD=Warning",
  };
  for (const std::string& s : settings) {
    const Outcome r = encoder(s + " " + refused());
    EXPECT_EQ(r.status, 1) << s << "\n" << r.err;
    EXPECT_EQ(r.err, "") << s;
    EXPECT_EQ(r.out, "") << s;
  }
}

TEST_F(LoggerTest, TheFirstBadSettingInReadingOrderIsTheOneReported) {
  struct Case {
    std::string env;
    int status;
    std::string reported;  // the variable named on the one line
  };
  const Case cases[] = {
      {"VARKEL_MAX_LOG_MB=abc VARKEL_LOGTOSTDERR=yes VARKEL_STDERRTHRESHOLD=7", 2, "VARKEL_MAX_LOG_MB"},
      {"VARKEL_LOGTOSTDERR=yes VARKEL_ALSOLOGTOSTDERR=yes", 2, "VARKEL_LOGTOSTDERR"},
      // The threshold is read before the two switches.
      {"VARKEL_STDERRTHRESHOLD=7 VARKEL_LOGTOSTDERR=yes", 1, "VARKEL_STDERRTHRESHOLD"},
      {"VARKEL_ALSOLOGTOSTDERR=yes VARKEL_STDERRTHRESHOLD=warn", 1, "VARKEL_STDERRTHRESHOLD"},
  };
  for (const Case& c : cases) {
    const Outcome r = encoder(c.env + " " + refused());
    EXPECT_EQ(r.status, c.status) << c.env << "\n" << r.err;
    ASSERT_EQ(r.errLines.size(), 1u) << r.err;
    EXPECT_NE(r.errLines[0].find(c.reported), std::string::npos) << r.errLines[0];
  }
}

TEST_F(LoggerTest, AnInvalidThresholdIsOneFatalLineAndStatusOne) {
  struct Case {
    std::string text;
    std::string cause;  // as a regular expression
  };
  const Case cases[] = {
      {"7", R"(Severity 7 out of range \(min 0, max 3\)\.)"},
      {"4", R"(Severity 4 out of range \(min 0, max 3\)\.)"},
      {"-1", R"(Severity -1 out of range \(min 0, max 3\)\.)"},
      {"warn", R"(.*"warn".*)"},
  };
  for (const Case& c : cases) {
    const Outcome r = encoder("VARKEL_STDERRTHRESHOLD=" + c.text);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.errLines.size(), 1u) << r.err;
    // The sink's prefix, the FATAL header (thread id right-aligned in seven
    // columns), the message with its own full stop after the cause's.
    const std::regex line("ERROR: logging before varkel\\.Init: F[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} "
                          "(?=[ 0-9]{7})( *[0-9]+) [a-z_]+\\.cc:[0-9]+\\] Invalid VARKEL_STDERRTHRESHOLD value \"" +
                          c.text + "\": " + c.cause + "\\.");
    EXPECT_TRUE(std::regex_match(r.errLines[0], line)) << r.errLines[0];
    // Before the exit function exists: no flush, so no wait either.
    EXPECT_LT(r.took, 5s);
    EXPECT_TRUE(leftInTmp().empty());
  }
}

TEST_F(LoggerTest, StandardErrorClosedEndsWithoutHanging) {
  Outcome r = encoder("VARKEL_STDERRTHRESHOLD=7", "", "2>&-");
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(r.took, 5s);
  r = encoder(refused(), "", "2>&-");
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(r.took, 5s);
}

TEST_F(LoggerTest, StandardErrorFullWithABadThresholdEndsByTheAbortSignal) {
  // A pipe that nobody reads, filled to the brim first: the FATAL line cannot
  // be written, the sink-failure step reports that (also in vain), and the
  // fatal path aborts the process. Opened for reading and writing, the fifo
  // has a reader that never reads; dd fills it without blocking.
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(std::system(("mkfifo " + quoted(fifo.string())).c_str()), 0);
  const std::string fill = core::format("exec 3<>%s; dd if=/dev/zero bs=1M count=1 oflag=nonblock >&3 2>/dev/null;",
                                        quoted(fifo.string()));
  const Outcome r = encoder("VARKEL_STDERRTHRESHOLD=7", "", "2>&3", fill);
  EXPECT_EQ(r.status, 128 + 6);
  // Two lines, each given its few seconds to go out, then the abort.
  EXPECT_LT(r.took, 30s);
}

class WithFakeBrowser : public LoggerTest {
 protected:
  std::string endpoint() const { return "OSKEL_BROWSER_WS_URL=" + server_.browserEndpoint(); }
  cdpclient::testing::FakeCdpServer server_;
};

TEST_F(WithFakeBrowser, ANormalRunEndsFastAndSaysNothing) {
  const Outcome r = encoder(endpoint());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  // The exit flush ends when its handlers do, not after its 10 s budget, and
  // the 30 s flush task holds nothing up.
  EXPECT_LT(r.took, 5s);
  EXPECT_TRUE(leftInTmp().empty());
}

TEST_F(WithFakeBrowser, NothingDormantShowsWhateverTheArgumentsAndSettings) {
  const Outcome plain = encoder(endpoint());
  const std::string logDir = (tmp_ / "logs").string();
  const Outcome withArgs = encoder(endpoint() + " VARKEL_LOG_DIR=" + quoted(logDir) + " VARKEL_ALSOLOGTOSTDERR=true",
                               "--version -v=3 --logtostderr --log_dir=" + quoted(logDir));
  for (const Outcome* r : {&plain, &withArgs}) {
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_EQ(r->err, "");
    EXPECT_EQ(r->out, "");
  }
  EXPECT_TRUE(leftInTmp().empty());
}

}  // namespace
