#include "tools/encoder/browser_launch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/browser_paths.h"
#include "platform/env.h"
#include "platform/testing/eventually.h"
#include "platform/testing/scoped_env.h"
#include "platform/exit.h"
#include "platform/files.h"
#include "platform/process.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string selfPath;

using platform::testing::eventually;
using platform::testing::ScopedEnv;

// A private directory for one test, removed at the end.
class TempDir {
 public:
  TempDir() : path_(platform::makePrivateTempDir("browser_launch_test").value()) {}
  ~TempDir() { (void)platform::removeTree(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string readOrEmpty(const std::string& path) { return platform::readFile(path).ok() ? *platform::readFile(path) : ""; }

TEST(HalvexPathTest, ChoosesInOrderAndNeverFails) {
  TempDir dir;
  const std::string d = dir.path();
  fs::create_directory(d + "/install");
  fs::create_directory(d + "/bin");
  writeFile(d + "/bin/tool", "#!/bin/sh\n");
  fs::permissions(d + "/bin/tool", fs::perms::owner_all);

  struct Case {
    const char* name;
    std::optional<std::string> halvexPath;
    std::vector<std::string> candidates;
    std::vector<std::string> searchNames;
    std::string want;
  } cases[] = {
      {"variable taken unchecked", "/not/there/halvex", {d + "/install"}, {"tool"}, "/not/there/halvex"},
      {"empty variable is unset", "", {d + "/missing", d + "/install"}, {"tool"}, d + "/install"},
      {"unset variable", std::nullopt, {d + "/install", d + "/bin/tool"}, {"tool"}, d + "/install"},
      {"search path after locations", std::nullopt, {d + "/missing"}, {"nope", "tool"}, d + "/bin/tool"},
      {"bare name last", std::nullopt, {d + "/missing"}, {"nope"}, "varkel-halvex"},
  };
  ScopedEnv path("PATH", d + "/bin");
  for (const auto& c : cases) {
    ScopedEnv env("HALVEX_PATH", c.halvexPath);
    EXPECT_EQ(findHalvexExecutable(c.candidates, c.searchNames), c.want) << c.name;
  }
}

// The real lists in the real order: $HALVEX_PATH, then this system's
// install locations, then its program names on the search path, then the
// bare name. The install locations cannot be made to vanish, so the steps
// behind them are reached through the real names where a browser is
// installed.
TEST(HalvexPathTest, RealLookupTakesTheVariableThenInstallLocationsThenTheSearchPath) {
  TempDir dir;
  const std::string d = dir.path();
  for (const char* sub : {"/first", "/second", "/empty"}) fs::create_directory(d + sub);
  for (const char* exe : {"/first/chromium-browser", "/second/chromium"}) {
    writeFile(d + exe, "#!/bin/sh\n");
    fs::permissions(d + exe, fs::perms::owner_all);
  }
  std::optional<std::string> installed;
  for (const char* p : {"/usr/lib/chromium/chromium", "/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (fs::exists(p)) {
      installed = p;
      break;
    }
  }
  // Program names go before directories: "chromium" anywhere on the path
  // wins over "chromium-browser" earlier on it.
  const std::string onPath = d + "/second/chromium";

  ScopedEnv path("PATH", d + "/first:" + d + "/second");
  {
    ScopedEnv env("HALVEX_PATH", d + "/not-there");
    EXPECT_EQ(getHalvexExecutablePath(), d + "/not-there");
  }
  for (const std::optional<std::string>& unset : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv env("HALVEX_PATH", unset);
    EXPECT_EQ(getHalvexExecutablePath(), installed.value_or(onPath)) << (unset ? "empty" : "unset");
  }

  ScopedEnv env("HALVEX_PATH", std::nullopt);
  const auto names = platform::halvexSearchNames();
  EXPECT_EQ(findHalvexExecutable({}, names), onPath);
  {
    ScopedEnv only("PATH", d + "/first");
    EXPECT_EQ(findHalvexExecutable({}, names), d + "/first/chromium-browser");
  }
  ScopedEnv none("PATH", d + "/empty");
  EXPECT_EQ(findHalvexExecutable({}, names), "varkel-halvex");
  if (!installed) {
    EXPECT_EQ(getHalvexExecutablePath(), "varkel-halvex");
  }
}

// A stand-in browser: records its arguments and pid beside itself, links
// the profile's SingletonSocket to `socketLink` (when given), writes
// `portFile` (when given) into the profile directory it was handed, then
// waits to be killed.
class FakeBrowserTest : public ::testing::Test {
 protected:
  void install(const std::optional<std::string>& portFile, const std::optional<std::string>& socketLink = {}) {
    script_ = scripts_.path() + "/fake-halvex";
    fs::remove(script_ + ".port");
    fs::remove(script_ + ".link");
    if (portFile) writeFile(script_ + ".port", *portFile);
    if (socketLink) writeFile(script_ + ".link", *socketLink);
    writeFile(script_,
              "#!/bin/sh\n"
              "echo $$ > \"$0.pid\"\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n"
              "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) dir=\"${a#--user-data-dir=}\";; esac; done\n"
              "if [ -f \"$0.link\" ]; then ln -s \"$(cat \"$0.link\")\" \"$dir/SingletonSocket\"; fi\n"
              "if [ -f \"$0.port\" ]; then cat \"$0.port\" > \"$dir/DevToolsActivePort\"; fi\n"
              "exec sleep 100\n");
    fs::permissions(script_, fs::perms::owner_all);
    halvex_.emplace("HALVEX_PATH", script_);
  }
  int64_t fakePid() const { return std::atoll(readOrEmpty(script_ + ".pid").c_str()); }
  bool tmpEmpty() const { return fs::is_empty(tmp_.path()); }

  TempDir scripts_;
  TempDir tmp_;
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  std::optional<ScopedEnv> halvex_;
  std::string script_;
};

TEST_F(FakeBrowserTest, WellFormedPortFilesAreAccepted) {
  struct Case {
    const char* name;
    std::string portFile;
    std::string want;
  } cases[] = {
      {"plain", "38211\n/devtools/browser/0a1b-2c\n", "ws://127.0.0.1:38211/devtools/browser/0a1b-2c"},
      {"CRLF", "9222\r\n/devtools/browser/abc\r\n", "ws://127.0.0.1:9222/devtools/browser/abc"},
      {"blanks around", " 1 \t\n  /x  \n", "ws://127.0.0.1:1/x"},
      {"no final newline", "65535\n/p", "ws://127.0.0.1:65535/p"},
      {"extra lines", "80\n/p\nmore\n", "ws://127.0.0.1:80/p"},
  };
  for (const auto& c : cases) {
    install(c.portFile);
    auto b = launchPrivateHeadlessHalvex();
    ASSERT_TRUE(b.ok()) << c.name << ": " << b.error().message();
    EXPECT_EQ(b->endpoint(), c.want) << c.name;
    EXPECT_TRUE(eventually([&] { return fakePid() != 0; }, 2s));
    EXPECT_EQ(b->pid(), fakePid());
    EXPECT_EQ(b->profileDir().rfind(tmp_.path() + "/oskel_encoder_halvex_profile", 0), 0u) << b->profileDir();
    EXPECT_TRUE(platform::statOk(b->profileDir()));

    b->shutdown();
    EXPECT_EQ(platform::liveProcessGroupMembers(fakePid()), 0) << c.name;
    EXPECT_TRUE(tmpEmpty()) << c.name;
    b->shutdown();  // a second time changes nothing
  }

  std::string root = platform::runningAsRoot() ? "--no-sandbox\n" : "";
  std::string dir = readOrEmpty(script_ + ".args");
  std::string profile = dir.substr(dir.find("--user-data-dir="), dir.find('\n', dir.find("--user-data-dir=")) - dir.find("--user-data-dir="));
  EXPECT_EQ(dir,
            "--headless=new\n--remote-debugging-port=0\n" + profile +
                "\n--no-first-run\n--no-default-browser-check\n--disable-background-timer-throttling\n"
                "--disable-backgrounding-occluded-windows\n--disable-renderer-backgrounding\n" + root);
}

// The browser leaves the directory of its singleton socket in the temp dir.
// Only what the profile's link names, directly in the temp dir, named as
// the browser names it and owned by this user, goes with the browser.
TEST_F(FakeBrowserTest, TheBrowsersSocketDirectoryGoesAndNothingElse) {
  const std::string tmp = tmp_.path();
  const std::string outside = scripts_.path() + "/outside";
  auto makeSocketDir = [](const std::string& dir) {
    fs::create_directories(dir);
    writeFile(dir + "/SingletonSocket", "");
    writeFile(dir + "/SingletonCookie", "");
  };
  struct Case {
    const char* name;
    std::string dir;   // made before the launch
    std::string link;  // the profile's SingletonSocket
    bool removed;
  } cases[] = {
      {"the browser's own", tmp + "/org.chromium.Chromium.a1", tmp + "/org.chromium.Chromium.a1/SingletonSocket", true},
      {"spelled with extra slashes", tmp + "/org.chromium.Chromium.a2", tmp + "//org.chromium.Chromium.a2//SingletonSocket", true},
      // A directory of the same name in the temp dir is not the one linked.
      {"not directly in the temp dir", tmp + "/org.chromium.Chromium.b", tmp + "/sub/org.chromium.Chromium.b/SingletonSocket", false},
      {"named otherwise", tmp + "/org.chromium.Other.c", tmp + "/org.chromium.Other.c/SingletonSocket", false},
      {"outside the temp dir", tmp + "/org.chromium.Chromium.d", outside + "/org.chromium.Chromium.d/SingletonSocket", false},
      {"through ..", tmp + "/org.chromium.Chromium.e", tmp + "/sub/../org.chromium.Chromium.e/SingletonSocket", false},
      {"relative", tmp + "/org.chromium.Chromium.f", "org.chromium.Chromium.f/SingletonSocket", false},
  };
  for (const auto& c : cases) {
    makeSocketDir(c.dir);
    // Where the link leads, when that is not `c.dir`.
    makeSocketDir(tmp + "/sub/org.chromium.Chromium.b");
    makeSocketDir(outside + "/org.chromium.Chromium.d");
    install("9222\n/devtools/browser/x\n", c.link);
    auto b = launchPrivateHeadlessHalvex();
    ASSERT_TRUE(b.ok()) << c.name << ": " << b.error().message();
    EXPECT_TRUE(fs::is_symlink(b->profileDir() + "/SingletonSocket")) << c.name;
    b->shutdown();
    EXPECT_EQ(fs::exists(c.dir), !c.removed) << c.name;
    fs::remove_all(c.dir);
    fs::remove_all(tmp + "/sub");
    fs::remove_all(outside);
    EXPECT_TRUE(tmpEmpty()) << c.name;
  }

  // A link in the temp dir named as the browser's directory is not
  // followed; neither is a directory of another user touched.
  makeSocketDir(outside + "/victim");
  fs::create_directory_symlink(outside + "/victim", tmp + "/org.chromium.Chromium.g");
  std::vector<std::string> kept = {tmp + "/org.chromium.Chromium.g", outside + "/victim/SingletonSocket"};
  if (platform::runningAsRoot()) {
    makeSocketDir(tmp + "/org.chromium.Chromium.h");
    fs::permissions(tmp + "/org.chromium.Chromium.h", fs::perms::all);
    ASSERT_EQ(std::system(("chown -R 65534 " + tmp + "/org.chromium.Chromium.h").c_str()), 0);
    kept.push_back(tmp + "/org.chromium.Chromium.h/SingletonSocket");
  }
  for (const char* name : {"g", "h"}) {
    install("9222\n/devtools/browser/x\n", tmp + "/org.chromium.Chromium." + std::string(name) + "/SingletonSocket");
    auto b = launchPrivateHeadlessHalvex();
    ASSERT_TRUE(b.ok()) << b.error().message();
    b->shutdown();
  }
  for (const auto& k : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(k))) << k;
  fs::remove(tmp + "/org.chromium.Chromium.g");
  fs::remove_all(tmp + "/org.chromium.Chromium.h");
}

// The entry point, an exit hook and a termination clean-up may shut the
// same launch down at once: the work is done once, and no caller returns
// before it is finished.
TEST_F(FakeBrowserTest, ConcurrentShutdownsWaitForTheFirst) {
  install("9222\n/devtools/browser/x\n");
  auto b = launchPrivateHeadlessHalvex();
  ASSERT_TRUE(b.ok()) << b.error().message();
  const std::string profile = b->profileDir();
  // Enough entries that removing them takes a while.
  for (int i = 0; i < 100; ++i) {
    std::string sub = profile + "/d" + std::to_string(i);
    fs::create_directory(sub);
    for (int j = 0; j < 100; ++j) writeFile(sub + "/f" + std::to_string(j), "x");
  }
  std::atomic<bool> firstStarted{false};
  std::thread first([&] {
    firstStarted = true;
    b->shutdown();
  });
  while (!firstStarted) std::this_thread::yield();
  std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  b->shutdown();
  bool goneWhenReturned = !fs::exists(profile);
  auto waited = std::chrono::steady_clock::now() - start;
  first.join();
  EXPECT_TRUE(goneWhenReturned) << "returned after "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms";
  EXPECT_EQ(platform::liveProcessGroupMembers(fakePid()), 0);
  EXPECT_TRUE(tmpEmpty());
}

TEST_F(FakeBrowserTest, MalformedPortFilesTimeOut) {
  struct Case {
    const char* name;
    std::optional<std::string> portFile;
  } cases[] = {
      {"never written", std::nullopt},
      {"one line", "9222\n"},
      {"port 0", "0\n/devtools/browser/x\n"},
      {"port too big", "99999\n/devtools/browser/x\n"},
      {"port not a number", "12a\n/devtools/browser/x\n"},
      {"relative path", "9222\ndevtools/browser/x\n"},
      {"space in path", "9222\n/devtools/bro wser\n"},
  };
  for (const auto& c : cases) {
    install(c.portFile);
    auto start = std::chrono::steady_clock::now();
    auto b = launchPrivateHeadlessHalvex();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(b.ok()) << c.name << " gave " << b->endpoint();
    EXPECT_EQ(b.error().message(), "timeout waiting for private Halvex to start") << c.name;
    EXPECT_GE(took, 4s) << c.name;
    EXPECT_LT(took, 7s) << c.name;
    EXPECT_EQ(platform::liveProcessGroupMembers(fakePid()), 0) << c.name;
    EXPECT_TRUE(tmpEmpty()) << c.name;
  }
}

TEST_F(FakeBrowserTest, StartFailureIsReturnedAsIs) {
  ScopedEnv env("HALVEX_PATH", scripts_.path() + "/missing-halvex");
  auto b = launchPrivateHeadlessHalvex();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(), "fork/exec " + scripts_.path() + "/missing-halvex: no such file or directory");
  EXPECT_TRUE(tmpEmpty());
}

// The real browser. Its processes all sit in its process group, so an
// empty group means nothing of it is left.
class RealBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::statOk(getHalvexExecutablePath())) {
      GTEST_SKIP() << "no browser installed";
    }
  }
  ScopedEnv halvex_{"HALVEX_PATH", std::nullopt};
  // The browser's own leftovers land here too, beside the profile.
  TempDir tmp_;
  TempDir work_;  // for the tests' own files, outside the temp dir
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
};

TEST_F(RealBrowserTest, LaunchAnnouncesEndpointAndShutdownLeavesNothing) {
  auto b = launchPrivateHeadlessHalvex();
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_TRUE(std::regex_match(b->endpoint(), std::regex(R"(ws://127\.0\.0\.1:[0-9]+/devtools/browser/[0-9a-f-]+)")))
      << b->endpoint();
  EXPECT_GE(platform::liveProcessGroupMembers(b->pid()), 2);
  std::string profile = b->profileDir();
  EXPECT_TRUE(platform::statOk(profile + "/DevToolsActivePort"));
  // The browser has made its socket directory, which it would leave behind.
  auto socket = platform::readLink(profile + "/SingletonSocket");
  ASSERT_TRUE(socket.ok()) << socket.error().message();
  EXPECT_EQ(socket->rfind(tmp_.path() + "/org.chromium.Chromium.", 0), 0u) << *socket;

  b->shutdown();
  EXPECT_EQ(platform::liveProcessGroupMembers(b->pid()), 0);
  EXPECT_TRUE(fs::is_empty(tmp_.path())) << "left in the temp dir: " << fs::directory_iterator(tmp_.path())->path();
}

struct HelperReport {
  int64_t pid = 0;
  std::string profile;
};

// Starts this binary in `mode`, which launches the browser and writes its
// pid and profile directory to a file, then ends as the mode says.
HelperReport runHelper(const std::string& mode, platform::Process& helper, const std::string& reportFile) {
  auto started = platform::startProcess(selfPath, {mode, reportFile});
  EXPECT_TRUE(started.ok()) << started.error().message();
  if (!started.ok()) return {};
  helper = std::move(*started);
  EXPECT_TRUE(eventually([&] { return platform::statOk(reportFile); }, 30s));
  std::istringstream in(readOrEmpty(reportFile));
  HelperReport r;
  in >> r.pid >> r.profile;
  return r;
}

TEST_F(RealBrowserTest, ExitThroughExitProcessStillCleansUp) {
  platform::Process helper;
  HelperReport r = runHelper("--launch-then-exit", helper, work_.path() + "/report");
  ASSERT_GT(r.pid, 0);
  ASSERT_TRUE(helper.waitExit(10s));
  EXPECT_EQ(helper.exitStatus(), 1);
  EXPECT_EQ(platform::liveProcessGroupMembers(r.pid), 0);
  EXPECT_FALSE(platform::statOk(r.profile));
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(RealBrowserTest, BrowserDiesWhenTheEncoderIsKilled) {
  platform::Process helper;
  HelperReport r = runHelper("--launch-then-hold", helper, work_.path() + "/report");
  ASSERT_GT(r.pid, 0);
  EXPECT_GE(platform::liveProcessGroupMembers(r.pid), 2);
  EXPECT_TRUE(helper.kill().ok());
  ASSERT_TRUE(helper.waitExit(2s));
  EXPECT_TRUE(eventually([&] { return platform::liveProcessGroupMembers(r.pid) == 0; }, 10s))
      << platform::liveProcessGroupMembers(r.pid) << " processes left";
  // A killed encoder cannot remove its profile; this one is ours to clean.
  EXPECT_TRUE(platform::statOk(r.profile));
  EXPECT_TRUE(platform::removeTree(r.profile).ok());
}

// Helper modes, run in a child started by the tests above.
[[noreturn]] void launchHelper(const std::string& mode, const std::string& reportFile) {
  auto b = launchPrivateHeadlessHalvex();
  if (!b.ok()) platform::exitProcess(2);
  writeFile(reportFile + ".tmp", std::to_string(b->pid()) + " " + b->profileDir() + "\n");
  fs::rename(reportFile + ".tmp", reportFile);
  if (mode == "--launch-then-exit") platform::exitProcess(1);
  std::this_thread::sleep_for(100s);
  platform::exitProcess(3);
}

}  // namespace
}  // namespace encoder

int main(int argc, char** argv) {
  encoder::selfPath = argv[0];
  if (argc == 3 && (std::string(argv[1]) == "--launch-then-exit" || std::string(argv[1]) == "--launch-then-hold")) {
    encoder::launchHelper(argv[1], argv[2]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
