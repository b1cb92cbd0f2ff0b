// Every frame of the input is in the video, in order, checked by content:
// each frame carries its index as a bar code, read back from the video. A
// few runs of each case; bench/exactness_sweep.sh runs them many times.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "core/format/format.h"
#include "tests/barcode_frames.h"

namespace {

namespace fs = std::filesystem;
using testing_frames::Pattern;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class ExactnessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / core::format("encoder_exact_%x", rd());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Through bash: the system shell's kill may not take "--" before a group.
    if (!browserPid_.empty()) std::system(("bash -c 'kill -9 -- -" + browserPid_ + "' 2>/dev/null").c_str());
    fs::remove_all(dir_);
  }

  fs::path frames(const std::string& name, int count, const std::string& sizes, unsigned seed = 1,
                  Pattern pattern = Pattern::kTestSource) {
    fs::path out = dir_ / name;
    std::vector<std::string> sets;
    for (std::size_t at = 0; at <= sizes.size();) {
      std::size_t comma = std::min(sizes.find(',', at), sizes.size());
      auto made = testing_frames::makeBarcodedFrames(sizes.substr(at, comma - at), count, pattern);
      EXPECT_TRUE(made.ok()) << made.error().message();
      if (made.ok()) sets.push_back(std::move(made).value());
      at = comma + 1;
    }
    std::ofstream(out, std::ios::binary) << (sets.size() == 1 ? sets[0] : testing_frames::mixFrames(sets, seed));
    return out;
  }

  // Feeds the frames as fast as the encoder takes them; checks the status,
  // that nothing was logged and that the video holds exactly frames 0 to
  // count-1.
  void expectExact(const fs::path& input, int count, const std::string& env = "") {
    fs::path out = dir_ / "out.webm";
    fs::path err = dir_ / "err.txt";
    int status = std::system(core::format("%s %s 0 | %s %s > %s 2> %s", FRAME_FEEDER_BIN, input.string(), env,
                                          ENCODER_BIN, out.string(), err.string())
                                 .c_str());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(err), "");
    auto indices = testing_frames::readFrameIndices(out.string());
    ASSERT_TRUE(indices.ok()) << indices.error().message();
    EXPECT_EQ(testing_frames::describeMismatch(*indices, count), "");
  }

  // A browser of our own, in its own session so that the kill at the end
  // takes its helpers too; gives its endpoint.
  std::string startBrowser() {
    fs::path profile = dir_ / "profile";
    fs::create_directories(profile);
    std::string sandbox = std::system("test $(id -u) -eq 0") == 0 ? " --no-sandbox" : "";
    std::system(core::format("setsid /usr/lib/chromium/chromium --headless=new --remote-debugging-port=0 "
                             "--user-data-dir=%s --no-first-run --no-default-browser-check%s "
                             "</dev/null >/dev/null 2>&1 & echo $! > %s",
                             profile.string(), sandbox, (dir_ / "browser.pid").string())
                    .c_str());
    browserPid_ = trimmed(readFile(dir_ / "browser.pid"));
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string port = readFile(profile / "DevToolsActivePort");
      auto nl = port.find('\n');
      if (nl != std::string::npos && nl + 1 < port.size()) {
        return "ws://127.0.0.1:" + port.substr(0, nl) + trimmed(port.substr(nl + 1));
      }
    }
    return "";
  }

  fs::path dir_;
  std::string browserPid_;
};

TEST_F(ExactnessTest, EveryFrameFedFastIsInTheVideoInOrder) {
  for (const char* size : {"640x480", "1280x720", "1920x1080"}) {
    SCOPED_TRACE(size);
    expectExact(frames("frames.png", 300, size), 300);
  }
}

// Drawing an image at the canvas's size right after a large one scaled down
// lost frames in the recorder; a capture requested too soon after the one
// before was lost before it.
TEST_F(ExactnessTest, FramesOfMixedSizesAreAllKept) {
  for (unsigned seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    expectExact(frames("mixed.png", 300, "320x240,640x480,1280x720,1920x1080", seed), 300);
  }
}

// Frames with an alpha channel are recorded on a canvas that keeps it, and
// the video carries an alpha plane beside every frame.
TEST_F(ExactnessTest, FramesWithAnAlphaChannelAreAllKept) {
  expectExact(frames("alpha.png", 300, "640x480", 1, Pattern::kTestSourceWithAlpha), 300);
}

TEST_F(ExactnessTest, EveryFrameIsKeptInABrowserAlreadyRunning) {
  std::string endpoint = startBrowser();
  ASSERT_FALSE(endpoint.empty());
  auto input = frames("frames.png", 300, "640x480");
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    expectExact(input, 300, "OSKEL_BROWSER_WS_URL=" + endpoint);
  }
}

// The last frames are the ones a stop too early loses.
TEST_F(ExactnessTest, OneToFiveFramesAreAllKept) {
  for (int count = 1; count <= 5; ++count) {
    SCOPED_TRACE(count);
    expectExact(frames("few.png", count, "640x480"), count);
  }
}

}  // namespace
