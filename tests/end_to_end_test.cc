// Drives the whole program: PNG frames made by ffmpeg in, the WebM checked
// by ffprobe out, with the real browser.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/format/format.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Runs a bash command line; gives its exit status.
int sh(const std::string& command) {
  // Single quotes, so that the outer shell expands nothing.
  std::string line = "bash -c '";
  for (char c : command) {
    if (c == '\'') {
      line += "'\\''";
    } else {
      line += c;
    }
  }
  line += "'";
  int status = std::system(line.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / core::format("encoder_e2e_%x", rd());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Concatenated PNG frames of ffmpeg's test pattern.
  fs::path makeFrames(const std::string& name, const std::string& size, int count) {
    fs::path out = dir_ / name;
    int rc = sh(core::format("ffmpeg -v error -f lavfi -i testsrc=size=%s:rate=30 -frames:v %d -c:v png -f image2pipe - > %s",
                             size, count, out.string()));
    EXPECT_EQ(rc, 0);
    return out;
  }

  struct Run {
    int status = -1;
    std::string out;  // path of standard output
    std::string err;  // text of standard error
  };

  // Feeds `input` at `fps` (0: as fast as taken) into the encoder with the
  // environment assignments `env` in front.
  Run encode(const fs::path& input, double fps, const std::string& env = "") {
    Run r;
    r.out = (dir_ / "out.webm").string();
    fs::path err = dir_ / "err.txt";
    fs::path status = dir_ / "status";
    sh(core::format("%s %s %v | %s %s > %s 2> %s; echo ${PIPESTATUS[1]} > %s", FRAME_FEEDER_BIN, input.string(), fps,
                    env, ENCODER_BIN, r.out, err.string(), status.string()));
    r.status = std::atoi(readFile(status).c_str());
    r.err = readFile(err);
    return r;
  }

  // "codec,width,height,frames" as ffprobe counts them.
  std::string probe(const std::string& webm) {
    fs::path out = dir_ / "probe.txt";
    sh(core::format("ffprobe -v error -count_frames -select_streams v:0 "
                    "-show_entries stream=codec_name,width,height,nb_read_frames -of csv=p=0 %s > %s",
                    webm, out.string()));
    return trimmed(readFile(out));
  }

  fs::path dir_;
};

TEST_F(EncoderTest, EveryFrameGivenReachesTheVideo) {
  struct Case {
    std::string size;
    int frames;
    double fps;  // 0: as fast as the encoder takes them
  };
  for (const Case& c : {Case{"640x480", 300, 30}, Case{"1280x720", 150, 30}, Case{"640x480", 300, 0}}) {
    SCOPED_TRACE(core::format("%s at %v fps", c.size, c.fps));
    auto frames = makeFrames("frames.png", c.size, c.frames);
    Run r = encode(frames, c.fps);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::string wh = c.size;
    wh[wh.find('x')] = ',';
    EXPECT_EQ(probe(r.out), core::format("vp9,%s,%d", wh, c.frames));
  }
}

TEST_F(EncoderTest, LaterFramesOfAnotherSizeAreScaledOntoTheFirst) {
  auto small = makeFrames("small.png", "320x240", 20);
  auto large = makeFrames("large.png", "640x480", 20);
  fs::path both = dir_ / "both.png";
  ASSERT_EQ(sh(core::format("cat %s %s > %s", small.string(), large.string(), both.string())), 0);
  Run r = encode(both, 30);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(probe(r.out), "vp9,320,240,40");
}

TEST_F(EncoderTest, InputWithoutAnyImageGivesAnEmptyVideoAndStatusZero) {
  struct Case {
    std::string name;
    std::string bytes;
  };
  for (const Case& c : {Case{"empty", ""}, Case{"no signature", std::string(100000, 'x')}}) {
    SCOPED_TRACE(c.name);
    fs::path input = dir_ / "input.bin";
    std::ofstream(input, std::ios::binary) << c.bytes;
    Run r;
    fs::path out = dir_ / "out.webm";
    int rc = sh(core::format("%s < %s > %s 2> %s", ENCODER_BIN, input.string(), out.string(), (dir_ / "err").string()));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(fs::file_size(out), 0u);
    EXPECT_EQ(readFile(dir_ / "err"), "");
  }
}

TEST_F(EncoderTest, StandardOutputClosedEarlyEndsQuietlyWithStatusZero) {
  auto frames = makeFrames("frames.png", "640x480", 90);
  fs::path status = dir_ / "status";
  auto start = std::chrono::steady_clock::now();
  sh(core::format("%s %s 30 | %s 2> %s | head -c 100 > /dev/null; echo ${PIPESTATUS[1]} > %s", FRAME_FEEDER_BIN,
                  frames.string(), ENCODER_BIN, (dir_ / "err").string(), status.string()));
  EXPECT_EQ(std::atoi(readFile(status).c_str()), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(EncoderTest, FailuresBeforeTheRecordingExitOneAndPrintNothing) {
  struct Case {
    std::string name;
    std::string env;
  };
  for (const Case& c : {
           Case{"browser cannot start", "HALVEX_PATH=/nonexistent/browser"},
           Case{"endpoint refuses", "OSKEL_BROWSER_WS_URL=ws://127.0.0.1:1/devtools/browser/none"},
       }) {
    SCOPED_TRACE(c.name);
    auto frames = makeFrames("frames.png", "64x48", 3);
    Run r = encode(frames, 0, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(fs::file_size(r.out), 0u);
  }
}

TEST_F(EncoderTest, ATemplateThatDoesNotParseStopsWithStatusTwoBeforeAnyWork) {
  fs::path err = dir_ / "err";
  int rc = sh(core::format("%s < /dev/null > /dev/null 2> %s", BROKEN_TEMPLATE_BIN, err.string()));
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(readFile(err), "template: recorderScript:1: unclosed action\n");
}

TEST_F(EncoderTest, RecordsInARunningBrowserAndLeavesItRunning) {
  fs::path profile = dir_ / "profile";
  fs::create_directories(profile);
  fs::path pidFile = dir_ / "browser.pid";
  std::string sandbox = sh("test $(id -u) -eq 0") == 0 ? " --no-sandbox" : "";
  // In a session of its own, so that the kill at the end takes its helpers too.
  ASSERT_EQ(sh(core::format("setsid /usr/lib/chromium/chromium --headless=new --remote-debugging-port=0 "
                            "--user-data-dir=%s --no-first-run --no-default-browser-check%s "
                            "</dev/null >/dev/null 2>&1 & echo $! > %s",
                            profile.string(), sandbox, pidFile.string())),
            0);
  std::string pid = trimmed(readFile(pidFile));
  struct KillAtEnd {
    std::string pid;
    ~KillAtEnd() { sh("kill -9 -- -" + pid); }
  } killAtEnd{pid};
  std::string endpoint;
  for (int i = 0; i < 100 && endpoint.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    std::string port = readFile(profile / "DevToolsActivePort");
    auto nl = port.find('\n');
    if (nl != std::string::npos && nl + 1 < port.size()) {
      endpoint = "ws://127.0.0.1:" + trimmed(port.substr(0, nl)) + trimmed(port.substr(nl + 1));
    }
  }
  ASSERT_FALSE(endpoint.empty());

  auto frames = makeFrames("frames.png", "320x240", 60);
  Run r = encode(frames, 30, "OSKEL_BROWSER_WS_URL=" + endpoint);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(probe(r.out), "vp9,320,240,60");
  EXPECT_EQ(sh("kill -0 " + pid), 0) << "the encoder must not kill a browser it did not start";
}

TEST_F(EncoderTest, BrowserStartProfileRemovalAndEachConnectionPassTheSecurityHooks) {
  auto frames = makeFrames("frames.png", "320x240", 10);
  fs::path tmp = dir_ / "tmp";
  fs::create_directories(tmp);
  fs::path log = dir_ / "hooks.log";
  int rc = sh(core::format("%s %s 30 | TMPDIR=%s ENCODER_HOOK_LOG=%s %s > %s 2> %s", FRAME_FEEDER_BIN,
                           frames.string(), tmp.string(), log.string(), COUNTING_HOOKS_ENCODER_BIN,
                           (dir_ / "out.webm").string(), (dir_ / "err").string()));
  EXPECT_EQ(rc, 0) << readFile(dir_ / "err");

  std::vector<std::vector<std::string>> starts, others;  // fields of "file" lines
  std::vector<std::string> dials;
  std::istringstream lines(readFile(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("dial ")) {
      dials.push_back(line.substr(5));
      continue;
    }
    ASSERT_TRUE(line.starts_with("file ")) << line;
    // "file BITS KIND PATH[\tARG]...": the arguments may be empty.
    std::istringstream f(line.substr(5));
    std::vector<std::string> fields(2);
    std::string rest;
    f >> fields[0] >> fields[1];
    f.get();
    std::getline(f, rest);
    for (std::size_t at = 0;;) {
      std::size_t tab = rest.find('\t', at);
      fields.push_back(rest.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    (fields[0] == "8" ? starts : others).push_back(fields);
  }

  // One process start, for the browser: its path, then the working
  // directory ("" for inherited) and the whole command line.
  ASSERT_EQ(starts.size(), 1u);
  const std::vector<std::string>& start = starts[0];
  ASSERT_GE(start.size(), 5u);
  EXPECT_EQ(start[1], "1");
  EXPECT_EQ(start[3], "");
  EXPECT_EQ(start[4], start[2]);
  std::string profile;
  for (const std::string& arg : start) {
    if (arg.starts_with("--user-data-dir=")) profile = arg.substr(16);
  }
  EXPECT_TRUE(profile.starts_with((tmp / "oskel_encoder_halvex_profile").string())) << profile;

  // Exactly one dial per DevTools connection: the browser's and the tab's.
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_TRUE(dials[0].starts_with("tcp 127.0.0.1:")) << dials[0];
  EXPECT_EQ(dials[0], dials[1]);

  // The removal of the profile the browser filled: each directory opened
  // for reading, each entry removed, the profile itself last; no other file
  // operation (the port file's read) passes the hook.
  ASSERT_FALSE(others.empty());
  bool openedProfile = false;
  for (const auto& op : others) {
    ASSERT_EQ(op.size(), 3u);
    EXPECT_TRUE((op[0] == "1" && op[1] == "2") || (op[0] == "4" && op[1] == "4")) << op[0] << " " << op[1];
    EXPECT_TRUE(op[2] == profile || op[2].starts_with(profile + "/")) << op[2];
    openedProfile = openedProfile || (op[0] == "1" && op[2] == profile);
  }
  EXPECT_TRUE(openedProfile);
  EXPECT_EQ(others.back(), (std::vector<std::string>{"4", "4", profile}));
  EXPECT_FALSE(fs::exists(profile));
}

}  // namespace
