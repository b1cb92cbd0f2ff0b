// The launch of the private browser seen from outside the program, with the
// real browser: what a termination, a missing temp dir or a failed launch
// leaves behind, who can reach the browser's DevTools port, and whether the
// browser keeps its sandbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/format/format.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/testing/eventually.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Single quotes for bash, so that it expands nothing in `s`.
std::string quoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs a bash command line; gives its exit status (-1 when it did not end).
int sh(const std::string& command) {
  auto p = platform::startProcess("/bin/bash", {"-c", command});
  if (!p.ok()) return -1;
  if (!p->waitExit(120s)) {
    (void)p->kill();
    p->waitExit(2s);
    return -1;
  }
  return p->exitStatus().value_or(-1);
}

using platform::testing::eventually;

struct ProcInfo {
  int64_t pid = 0;
  int64_t ppid = 0;
  int64_t pgrp = 0;
  char state = 0;
};

// Every process that /proc shows, zombies included.
std::vector<ProcInfo> processes() {
  std::vector<ProcInfo> all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::string stat = readText(e.path() / "stat");
    // "pid (comm) state ppid pgrp ...": comm may hold anything, so the
    // fields are counted from the last ')'.
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    ProcInfo p;
    p.pid = std::stoll(name);
    std::istringstream rest(stat.substr(close + 1));
    if (rest >> p.state >> p.ppid >> p.pgrp) all.push_back(p);
  }
  return all;
}

std::optional<int64_t> childOf(int64_t parent) {
  for (const auto& p : processes()) {
    if (p.ppid == parent && p.state != 'Z') return p.pid;
  }
  return std::nullopt;
}

std::vector<int64_t> liveGroup(int64_t pgrp) {
  std::vector<int64_t> members;
  for (const auto& p : processes()) {
    if (p.pgrp == pgrp && p.state != 'Z' && p.state != 'X') members.push_back(p.pid);
  }
  return members;
}

// Whether a plain TCP connection to 127.0.0.1:`port` succeeds, made by bash
// behind `prefix` (another user, another network).
bool connects(const std::string& prefix, const std::string& port) {
  return sh(prefix + " bash -c " + quoted("exec 3<>/dev/tcp/127.0.0.1/" + port) + " 2>/dev/null") == 0;
}

bool runningAsRoot() { return trimmed(readText("/proc/self/status")).find("\nUid:\t0\t") != std::string::npos; }

// Whether this machine lets the encoder (root or not) make a network of its
// own, asked of the system's own tool rather than of the encoder.
bool namespacesAllowed() {
  return sh(runningAsRoot() ? "unshare --net true 2>/dev/null" : "unshare --user --net true 2>/dev/null") == 0;
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/lib/chromium/chromium") && !std::getenv("HALVEX_PATH")) GTEST_SKIP() << "no browser installed";
    auto made = platform::makePrivateTempDir("launch_e2e");
    ASSERT_TRUE(made.ok()) << made.error().message();
    dir_ = *made;
    // Open to the throw-away user of the test that runs the encoder as one.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directory(dir_ / "bin");
    for (const char* bin : {ENCODER_BIN, FRAME_FEEDER_BIN}) {
      fs::copy_file(bin, dir_ / "bin" / fs::path(bin).filename());
    }
    tmp_ = dir_ / "tmp";
    fs::create_directory(tmp_);
  }
  void TearDown() override {
    for (auto* p : {&encoder_, &feeder_}) {
      (void)p->kill();
      p->waitExit(2s);
    }
    if (!dir_.empty()) (void)platform::removeTree(dir_);
  }

  fs::path makeFrames(int count) {
    fs::path out = dir_ / core::format("frames%d.png", count);
    if (!fs::exists(out)) {
      EXPECT_EQ(sh(core::format("ffmpeg -v error -f lavfi -i testsrc=size=160x120:rate=30 -frames:v %d -c:v png "
                                "-f image2pipe - > %s",
                                count, out.string())),
                0);
    }
    return out;
  }

  // Starts the encoder on `frames` fed at `fps`, with `tmpdir` as its
  // TMPDIR, run behind `prefix` (each part of which execs the next, so the
  // process started is the encoder in the end).
  void start(const fs::path& frames, double fps, const fs::path& tmpdir, const std::string& prefix = "",
             const std::string& env = "") {
    fs::path fifo = dir_ / "in.fifo";
    fs::remove(fifo);
    ASSERT_EQ(sh("mkfifo -m 0666 " + fifo.string()), 0);
    out_ = dir_ / "out.webm";
    err_ = dir_ / "err.txt";
    fs::remove(out_);
    fs::remove(err_);
    auto feeder = platform::startProcess(
        "/bin/bash", {"-c", core::format("exec %s %s %v > %s", (dir_ / "bin/frame_feeder").string(), frames.string(), fps,
                                         fifo.string())});
    ASSERT_TRUE(feeder.ok()) << feeder.error().message();
    feeder_ = std::move(*feeder);
    // Started by bash in the foreground, so no termination signal is
    // inherited as ignored, and with the umask that the modes below expect.
    auto encoder = platform::startProcess(
        "/bin/bash", {"-c", core::format("umask 022; exec %s env TMPDIR=%s %s %s < %s > %s 2> %s", prefix, tmpdir.string(),
                                         env, (dir_ / "bin/encoder").string(), fifo.string(), out_.string(),
                                         err_.string())});
    ASSERT_TRUE(encoder.ok()) << encoder.error().message();
    encoder_ = std::move(*encoder);
  }

  // Waits until the recording is under way (its first chunk is out) and
  // gives the browser's process id, which is also its process group's.
  int64_t waitRecording() {
    bool recording = eventually([&] { return fs::exists(out_) && fs::file_size(out_) > 0; }, 30s);
    EXPECT_TRUE(recording) << "no video after 30 s; standard error: " << readText(err_);
    auto browser = childOf(encoder_.pid());
    EXPECT_TRUE(browser.has_value());
    return browser.value_or(0);
  }

  // The port from the profile's DevToolsActivePort in `tmpdir`.
  std::string browserPort(const fs::path& tmpdir) {
    for (const auto& e : fs::directory_iterator(tmpdir)) {
      if (e.path().filename().string().starts_with("oskel_encoder_halvex_profile")) {
        std::string text = readText(e.path() / "DevToolsActivePort");
        return trimmed(text.substr(0, text.find('\n')));
      }
    }
    return "";
  }

  // Waits for the encoder to end on its own.
  int finish() {
    EXPECT_TRUE(encoder_.waitExit(60s)) << "the encoder did not end";
    feeder_.waitExit(5s);
    return encoder_.exitStatus().value_or(-1);
  }

  std::string probe() {
    fs::path out = dir_ / "probe.txt";
    sh(core::format("ffprobe -v error -count_frames -select_streams v:0 "
                    "-show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 %s > %s",
                    out_.string(), out.string()));
    return trimmed(readText(out));
  }

  static std::string listing(const fs::path& dir) {
    std::string names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names += " " + e.path().filename().string();
    return names;
  }

  fs::path dir_;
  fs::path tmp_;
  fs::path out_;
  fs::path err_;
  platform::Process encoder_;
  platform::Process feeder_;
};

TEST_F(LaunchTest, ATerminationFromOutsideEndsTheRunByItsSignalAndLeavesNothing) {
  struct Case {
    const char* name;
    int number;
  } cases[] = {{"TERM", 15}, {"INT", 2}, {"HUP", 1}};
  auto frames = makeFrames(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(frames, 20, tmp_);
    int64_t browser = waitRecording();
    ASSERT_GT(browser, 0);
    ASSERT_GE(liveGroup(browser).size(), 2u);
    ASSERT_EQ(sh(core::format("kill -s %s %d", c.name, encoder_.pid())), 0);
    ASSERT_TRUE(encoder_.waitExit(10s)) << "still running after SIG" << c.name;
    EXPECT_EQ(encoder_.exitSignal(), c.number) << "exit status " << encoder_.exitStatus().value_or(-1);
    feeder_.waitExit(5s);
    EXPECT_TRUE(eventually([&] { return liveGroup(browser).empty(); }, 5s))
        << liveGroup(browser).size() << " browser processes left";
    EXPECT_TRUE(fs::is_empty(tmp_)) << "left in the temp dir:" << listing(tmp_);
  }
}

TEST_F(LaunchTest, ATempDirThatDoesNotExistYetIsMadeWithItsParents) {
  fs::path tmpdir = dir_ / "a/b/c";
  start(makeFrames(30), 30, tmpdir);
  EXPECT_EQ(finish(), 0) << readText(err_);
  EXPECT_EQ(probe(), "vp9,160,120,30");
  for (const char* parent : {"a", "a/b", "a/b/c"}) {
    auto st = fs::status(dir_ / parent);
    EXPECT_TRUE(fs::is_directory(st)) << parent;
    EXPECT_EQ(st.permissions() & fs::perms::mask, fs::perms(0755)) << parent;
  }
  EXPECT_TRUE(fs::is_empty(tmpdir)) << "left in the temp dir:" << listing(tmpdir);
}

TEST_F(LaunchTest, NothingIsLeftAfterANormalRunOrAFailedLaunch) {
  start(makeFrames(30), 30, tmp_);
  EXPECT_EQ(finish(), 0) << readText(err_);
  EXPECT_EQ(probe(), "vp9,160,120,30");
  EXPECT_TRUE(fs::is_empty(tmp_)) << "after a normal run:" << listing(tmp_);

  // The real browser without its DevTools port: it runs, makes its socket
  // directory in the temp dir, and never announces an endpoint.
  fs::path wrapper = dir_ / "bin/no-devtools-browser";
  std::ofstream(wrapper) << "#!/bin/sh\n"
                            "for a in \"$@\"; do shift; [ \"$a\" = --remote-debugging-port=0 ] || set -- \"$@\" \"$a\"; done\n"
                            "exec /usr/lib/chromium/chromium \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  start(makeFrames(30), 30, tmp_, "", "HALVEX_PATH=" + wrapper.string());
  bool sawSocketDir = eventually(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(tmp_, ec)) {
          if (e.path().filename().string().starts_with("org.chromium.Chromium.")) return true;
        }
        return false;
      },
      4s);
  EXPECT_TRUE(sawSocketDir) << "the browser made no socket directory:" << listing(tmp_);
  EXPECT_EQ(finish(), 1);
  EXPECT_EQ(readText(err_), "");
  EXPECT_TRUE(fs::is_empty(tmp_)) << "after a failed launch:" << listing(tmp_);
}

TEST_F(LaunchTest, TheBrowsersPortCannotBeReachedFromOutsideTheEncodersNetwork) {
  if (!namespacesAllowed()) GTEST_SKIP() << "this machine allows no network namespace: the port stays shared";
  start(makeFrames(100), 20, tmp_);
  waitRecording();
  std::string port = browserPort(tmp_);
  ASSERT_FALSE(port.empty());
  EXPECT_FALSE(connects("", port)) << "port " << port << " is open outside the encoder";
  if (runningAsRoot()) {
    // The check itself works: inside the encoder's network the port answers.
    EXPECT_TRUE(connects(core::format("nsenter -t %d -n", encoder_.pid()), port));
  }
  EXPECT_EQ(finish(), 0) << readText(err_);
  EXPECT_EQ(probe(), "vp9,160,120,100");
  EXPECT_TRUE(fs::is_empty(tmp_)) << "left in the temp dir:" << listing(tmp_);
}

TEST_F(LaunchTest, WhereNoNetworkOfItsOwnCanBeMadeTheLaunchGoesOnAsBefore) {
  // A user namespace whose own limits allow no further namespace.
  const std::string limited =
      "unshare --user --map-root-user sh -c " +
      quoted("echo 0 > /proc/sys/user/max_net_namespaces && echo 0 > /proc/sys/user/max_user_namespaces && "
             "exec \"$0\" \"$@\"");
  if (sh(limited + " true") != 0) GTEST_SKIP() << "cannot make a limited user namespace here";
  start(makeFrames(100), 20, tmp_, limited);
  waitRecording();
  std::string port = browserPort(tmp_);
  ASSERT_FALSE(port.empty());
  EXPECT_TRUE(connects("", port)) << "the browser is not in the shared network";
  EXPECT_EQ(finish(), 0) << readText(err_);
  EXPECT_EQ(probe(), "vp9,160,120,100");
  EXPECT_TRUE(fs::is_empty(tmp_)) << "left in the temp dir:" << listing(tmp_);
}

// A user that exists for one test.
class ThrowAwayUser {
 public:
  ThrowAwayUser() {
    std::random_device rd;
    std::string name = core::format("enc-e2e-%x", rd() & 0xffffff);
    if (sh("useradd --system --no-create-home --shell /usr/sbin/nologin " + name + " 2>/dev/null") == 0) name_ = name;
  }
  ~ThrowAwayUser() {
    if (!name_.empty()) sh("userdel " + name_ + " 2>/dev/null");
  }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

TEST_F(LaunchTest, RunAsAnotherUserThePortIsTheEncodersAloneAndTheSandboxStaysOn) {
  if (!runningAsRoot()) GTEST_SKIP() << "making a throw-away user needs root";
  if (!namespacesAllowed()) GTEST_SKIP() << "this machine allows no network namespace: the port stays shared";
  ThrowAwayUser user;
  if (user.name().empty()) GTEST_SKIP() << "useradd could not make a throw-away user";
  ASSERT_EQ(sh("chown " + user.name() + " " + tmp_.string()), 0);

  start(makeFrames(100), 20, tmp_,
        core::format("setpriv --reuid=%s --regid=%s --clear-groups", user.name(), user.name()));
  int64_t browser = waitRecording();
  std::string port = browserPort(tmp_);
  ASSERT_FALSE(port.empty());
  // Neither this process (root) nor one of a third user reaches it; inside
  // the encoder's network it answers.
  EXPECT_FALSE(connects("", port));
  EXPECT_FALSE(connects("setpriv --reuid=65534 --regid=65534 --clear-groups", port));
  EXPECT_TRUE(connects(core::format("nsenter -t %d -n", encoder_.pid()), port));

  // The browser's sandbox: no process of it runs with --no-sandbox, and its
  // renderers run under a seccomp filter.
  int renderers = 0, filtered = 0;
  for (int64_t pid : liveGroup(browser)) {
    // The browser rewrites the command lines of its helpers as one text
    // joined by spaces, so both separators count.
    std::string cmdline = " " + readText(core::format("/proc/%d/cmdline", pid)) + " ";
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_EQ(cmdline.find(" --no-sandbox "), std::string::npos) << pid << ":" << cmdline;
    if (cmdline.find(" --type=renderer ") != std::string::npos) {
      ++renderers;
      if (readText(core::format("/proc/%d/status", pid)).find("\nSeccomp:\t2\n") != std::string::npos) ++filtered;
    }
  }
  EXPECT_GT(renderers, 0);
  EXPECT_EQ(filtered, renderers);

  EXPECT_EQ(finish(), 0) << readText(err_);
  EXPECT_EQ(probe(), "vp9,160,120,100");
  EXPECT_TRUE(fs::is_empty(tmp_)) << "left in the temp dir:" << listing(tmp_);
}

}  // namespace
