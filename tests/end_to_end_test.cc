// Drives the whole program: PNG frames made by ffmpeg in, the WebM checked
// by ffprobe out, with the real browser.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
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

  // Frames that carry their index as a bar code: the top quarter of each is
  // 16 blocks, block k white when bit k of the index is set. Below it a
  // test pattern, or noise (which the video codec cannot shrink much).
  fs::path makeBarFrames(const std::string& name, const std::string& size, int count, bool noise = false) {
    fs::path out = dir_ / name;
    std::string source = noise ? core::format("-f rawvideo -pix_fmt gray -s %s -r 30 -i /dev/urandom", size)
                               : core::format("-f lavfi -i testsrc=size=%s:rate=30", size);
    int rc = sh(core::format("ffmpeg -v error %s -vf \"format=gray,geq=lum=if(lt(Y\\,H/4)\\,"
                             "255*mod(floor(N/pow(2\\,floor(X*16/W)))\\,2)\\,p(X\\,Y))\" -frames:v %d -c:v png "
                             "-f image2pipe - > %s",
                             source, count, out.string()));
    EXPECT_EQ(rc, 0);
    return out;
  }

  // The bar code of every frame of the video, in order (-1 where none
  // reads), decoded at the canvas size `width` x `height`.
  std::vector<int> readBars(const std::string& webm, int width, int height) {
    fs::path raw = dir_ / "frames.gray";
    sh(core::format("ffmpeg -v error -i %s -fps_mode passthrough -f rawvideo -pix_fmt gray - > %s", webm,
                    raw.string()));
    std::string bytes = readFile(raw);
    const std::size_t frameSize = static_cast<std::size_t>(width) * height;
    std::vector<int> bars;
    for (std::size_t at = 0; at + frameSize <= bytes.size(); at += frameSize) {
      int index = 0;
      for (int bit = 0; bit < 16; ++bit) {
        // The middle of each block, where the codec's blur does not reach.
        auto level = static_cast<unsigned char>(bytes[at + (height / 8) * width + (2 * bit + 1) * width / 32]);
        if (level > 192) {
          index |= 1 << bit;
        } else if (level > 64) {
          index = -1;
          break;
        }
      }
      bars.push_back(index);
    }
    return bars;
  }

  // What `got` lacks of 0..n-1 and what it holds besides, in a few words:
  // empty when it is exactly 0..n-1 in order.
  static std::string differenceFromUpTo(const std::vector<int>& got, int n) {
    if (got == upTo(n)) return "";
    std::vector<bool> seen(n);
    std::string extra, missing;
    int previous = -1;
    for (int i : got) {
      if (i < 0 || i >= n || seen[i] || i < previous) {
        extra += core::format(" %d", i);
      } else {
        seen[i] = true;
        previous = i;
      }
    }
    for (int i = 0; i < n; ++i) {
      if (!seen[i]) missing += core::format(" %d", i);
    }
    return core::format("%d frames; missing:%s; extra or out of order:%s", got.size(), missing, extra);
  }

  static std::vector<int> upTo(int n) {
    std::vector<int> v(n);
    std::iota(v.begin(), v.end(), 0);
    return v;
  }

  // Starts `pipeline` in the background; ENCODER in it is replaced by the
  // encoder, whose process id is then returned. The pipeline's status for
  // the encoder goes to the file "status" once it ends.
  long startPipeline(const std::string& pipeline) {
    fs::path pidFile = dir_ / "encoder.pid";
    fs::remove(pidFile);
    fs::remove(dir_ / "status");
    std::string withEncoder = pipeline;
    withEncoder.replace(withEncoder.find("ENCODER"), 7,
                        core::format("{ echo $BASHPID > %s; exec %s; }", pidFile.string(), ENCODER_BIN));
    sh(core::format("(%s; echo ${PIPESTATUS[1]} > %s) > /dev/null 2>&1 &", withEncoder, (dir_ / "status").string()));
    for (int i = 0; i < 100 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(50ms);
    return std::atol(readFile(pidFile).c_str());
  }

  // Waits for the pipeline of startPipeline to end; its status for the encoder.
  int waitPipeline(std::chrono::seconds limit) {
    fs::path status = dir_ / "status";
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      std::string s = readFile(status);
      if (!s.empty() && s.back() == '\n') return std::atoi(s.c_str());
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the run did not end within " << limit.count() << " s";
    return -1;
  }

  // The process group of the browser that encoder `pid` launched: the
  // browser is the encoder's only child and leads a group of its own.
  static std::string browserGroupOf(long pid) {
    std::string children = trimmed(readFile(fs::path(core::format("/proc/%d/task/%d/children", pid, pid))));
    EXPECT_FALSE(children.empty());
    EXPECT_EQ(children.find(' '), std::string::npos) << children;
    return children;
  }

  // Starts recording 300 frames fed at 30 a second into `out` and gives the
  // browser's process group 3 s into the run.
  std::string startAndFindBrowser(const std::string& out) {
    auto frames = makeBarFrames("bars.png", "640x480", 300);
    long pid = startPipeline(core::format("%s %s 30 | ENCODER > %s 2> %s", FRAME_FEEDER_BIN, frames.string(), out,
                                          (dir_ / "err").string()));
    EXPECT_GT(pid, 0);
    if (pid <= 0) return "";
    std::this_thread::sleep_for(3s);
    return browserGroupOf(pid);
  }

  // The resident memory of process `pid` in kB, 0 once it has gone.
  static long residentKB(long pid) {
    std::ifstream in(core::format("/proc/%d/status", pid));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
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

// Frames without transparency are recorded on an opaque canvas, so the video
// has no alpha plane; frames that may be transparent keep it, and with it
// their transparency.
TEST_F(EncoderTest, OnlyFramesThatMayBeTransparentGiveTheVideoAnAlphaPlane) {
  struct Case {
    const char* source;
    bool alphaPlane;
  } cases[] = {
      {"testsrc=size=160x120:rate=30,format=rgb24", false},
      {"testsrc=size=160x120:rate=30,format=gray", false},
      {"color=c=red@0.5:size=160x120:rate=30,format=rgba", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    fs::path frames = dir_ / "frames.png";
    ASSERT_EQ(sh(core::format("ffmpeg -v error -f lavfi -i %s -frames:v 10 -c:v png -f image2pipe - > %s", c.source,
                              frames.string())),
              0);
    Run r = encode(frames, 30);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(probe(r.out), "vp9,160,120,10");
    // Each block's alpha plane travels as its block's additional data.
    fs::path packets = dir_ / "packets.txt";
    sh(core::format("ffprobe -v error -select_streams v:0 -show_packets %s | grep -c 'Matroska BlockAdditional' > %s",
                    r.out, packets.string()));
    EXPECT_EQ(trimmed(readFile(packets)), c.alphaPlane ? "10" : "0");
    if (c.alphaPlane) {
      // The first frame's alpha, half transparent, as the image had it.
      fs::path alpha = dir_ / "alpha.gray";
      sh(core::format("ffmpeg -v error -c:v libvpx-vp9 -i %s -vf alphaextract -frames:v 1 -f rawvideo -pix_fmt gray - > %s",
                      r.out, alpha.string()));
      std::string bytes = readFile(alpha);
      ASSERT_EQ(bytes.size(), 160u * 120u);
      double sum = 0;
      for (unsigned char b : bytes) sum += b;
      EXPECT_NEAR(sum / bytes.size(), 127, 8);
    }
  }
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

TEST_F(EncoderTest, AFirstFrameOfAnImpossibleSizeIsDroppedAndTheNextOneSizesTheVideo) {
  auto small = makeFrames("small.png", "64x48", 1);
  auto bars = makeBarFrames("bars.png", "320x240", 30);
  struct Case {
    std::string name;
    std::string size;  // bytes 16 to 23 of the first frame: width, then height
  };
  for (const Case& c : {
           Case{"width 0", std::string("\0\0\0\0\0\0\0\x30", 8)},
           Case{"height 0", std::string("\0\0\0\x40\0\0\0\0", 8)},
           Case{"width 2^31", std::string("\x80\0\0\0\0\0\0\x30", 8)},
           Case{"height 2^32-1", std::string("\0\0\0\x40\xff\xff\xff\xff", 8)},
       }) {
    SCOPED_TRACE(c.name);
    std::string first = readFile(small);
    first.replace(16, 8, c.size);
    fs::path input = dir_ / "input.png";
    std::ofstream(input, std::ios::binary) << first << readFile(bars);
    auto start = std::chrono::steady_clock::now();
    // A bound, so that a run that hangs fails instead of holding up the suite.
    Run r = encode(input, 30, "timeout 60");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(probe(r.out), "vp9,320,240,30");
    EXPECT_EQ(readBars(r.out, 320, 240), upTo(30));
  }
}

TEST_F(EncoderTest, AReaderSlowerThanTheVideoStillGetsAllOfIt) {
  auto frames = makeBarFrames("bars.png", "640x480", 300);
  std::string out = (dir_ / "out.webm").string();
  fs::path err = dir_ / "err";
  fs::path status = dir_ / "status";
  // 300 frames at 30 frames a second make some 10 s of video, which at
  // this pace takes twice as long to read as to record, or longer.
  const std::size_t bytesPerSecond = 10000;
  sh(core::format("%s %s 30 | %s 2> %s | %s %d > %s; echo ${PIPESTATUS[1]} > %s", FRAME_FEEDER_BIN, frames.string(),
                  ENCODER_BIN, err.string(), SLOW_READER_BIN, bytesPerSecond, out, status.string()));
  EXPECT_EQ(std::atoi(readFile(status).c_str()), 0);
  EXPECT_EQ(readFile(err), "");
  EXPECT_GT(fs::file_size(out), 20 * bytesPerSecond) << "too small a video to outlast the reader";
  EXPECT_EQ(differenceFromUpTo(readBars(out, 640, 480), 300), "");
}

TEST_F(EncoderTest, StandardOutputClosedOnALongRunKeepsMemoryFlat) {
  // Noise makes the most video per frame: 60 frames fed 20 times over, 40 s
  // at 30 frames a second, into an encoder whose reader quits at once.
  auto frames = makeBarFrames("noise.png", "640x480", 60, true);
  long pid = startPipeline(core::format("%s %s 30 20 | ENCODER 2> %s | head -c 100 > /dev/null", FRAME_FEEDER_BIN,
                                        frames.string(), (dir_ / "err").string()));
  ASSERT_GT(pid, 0);
  std::this_thread::sleep_for(10s);
  long early = residentKB(pid);
  std::this_thread::sleep_for(27s);
  long late = residentKB(pid);
  // Standard error may hold the recorder's lines about a frame cut short:
  // the run ends once the writer is done, which was long before.
  EXPECT_EQ(waitPipeline(60s), 0);
  ASSERT_GT(early, 0);
  ASSERT_GT(late, 0) << "the run ended early";
  EXPECT_LT(late - early, 16 * 1024) << "resident memory grew from " << early << " kB to " << late << " kB";
}

TEST_F(EncoderTest, ABrowserStoppedForTwentySecondsLosesNothing) {
  std::string out = (dir_ / "out.webm").string();
  std::string browser = startAndFindBrowser(out);
  ASSERT_FALSE(browser.empty());
  ASSERT_EQ(sh("kill -STOP -- -" + browser), 0);
  std::this_thread::sleep_for(20s);
  ASSERT_EQ(sh("kill -CONT -- -" + browser), 0);
  EXPECT_EQ(waitPipeline(120s), 0);
  EXPECT_EQ(readFile(dir_ / "err"), "");
  EXPECT_EQ(differenceFromUpTo(readBars(out, 640, 480), 300), "");
}

TEST_F(EncoderTest, ABrowserThatDiesMidRunEndsTheRecordingAndTheRunStillEnds) {
  std::string out = (dir_ / "out.webm").string();
  std::string browser = startAndFindBrowser(out);
  ASSERT_FALSE(browser.empty());
  ASSERT_EQ(sh("kill -KILL -- -" + browser), 0);
  // The input lasts 10 s; the run ends with it, not at some limit after it.
  EXPECT_EQ(waitPipeline(20s), 0);
  EXPECT_NE(readFile(dir_ / "err").find("webm recorder: failed to send frame: "), std::string::npos);
  auto bars = readBars(out, 640, 480);
  EXPECT_GT(bars.size(), 0u);
  EXPECT_LT(bars.size(), 300u);
  EXPECT_EQ(bars, upTo(static_cast<int>(bars.size()))) << "what came before the end, in order";
}

TEST_F(EncoderTest, AThreadThatCannotStartEndsTheRunWithStatusOneAndLeavesNothingBehind) {
  auto frames = makeBarFrames("bars.png", "160x120", 10);
  fs::path tmp = dir_ / "tmp";
  int failures = 0;
  for (int allowed = 0;; ++allowed) {
    SCOPED_TRACE(allowed);
    ASSERT_LT(allowed, 40) << "the run never got all its threads";
    fs::create_directories(tmp);
    fs::path out = dir_ / "out.webm";
    fs::path err = dir_ / "err";
    int status = sh(core::format("TMPDIR=%s %s %d < %s > %s 2> %s", tmp.string(), THREAD_FAILURE_BIN, allowed,
                                 frames.string(), out.string(), err.string()));
    // "[/]..." keeps pgrep from finding its own shell, whose command line holds the pattern.
    EXPECT_EQ(sh(core::format("pgrep -f '[/]%s' > /dev/null", tmp.string().substr(1))), 1)
        << "a browser is still running";
    for (const auto& entry : fs::directory_iterator(tmp)) {
      EXPECT_EQ(entry.path().filename().string().rfind("oskel_encoder_halvex_profile", 0), std::string::npos)
          << "profile left behind: " << entry.path();
    }
    if (status == 0) {
      EXPECT_EQ(readBars(out.string(), 160, 120), upTo(10)) << "a run that ends with 0 has the whole video";
      break;
    }
    EXPECT_EQ(status, 1) << readFile(err);
    EXPECT_EQ(fs::file_size(out), 0u);
    ++failures;
    fs::remove_all(tmp);
  }
  // The splitter, the recorder's three threads and the writer at least.
  EXPECT_GE(failures, 5);
}

// These frames are slow: the browser inflates a compressed request in time
// that grows with the square of its size, some 9 minutes for the three.
TEST_F(EncoderTest, FramesOfThirtyToSeventyMegabytesReachTheVideo) {
  // Four small frames between the large ones, each image a file of its own.
  std::string small = readFile(makeBarFrames("bars.png", "640x480", 4));
  const std::string signature("\x89PNG\r\n\x1a\n", 8);
  std::vector<std::string> bars;
  for (std::size_t at = 0; at < small.size();) {
    std::size_t next = std::min(small.find(signature, at + 1), small.size());
    bars.push_back(small.substr(at, next - at));
    at = next;
  }
  ASSERT_EQ(bars.size(), 4u);
  fs::path input = dir_ / "input.png";
  {
    std::ofstream in(input, std::ios::binary);
    in << bars[0];
    int bar = 1;
    // rgb24 noise, so each PNG is about 3 bytes a pixel: 31, 50 and 70 MB.
    for (const char* size : {"3200x3200", "4096x4096", "4830x4830"}) {
      fs::path noise = dir_ / "noise.png";
      ASSERT_EQ(sh(core::format("ffmpeg -v error -f rawvideo -pix_fmt rgb24 -s %s -i /dev/urandom -frames:v 1 -y %s",
                                size, noise.string())),
                0);
      in << readFile(noise) << bars[bar++];
    }
  }
  Run r = encode(input, 0);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  auto got = readBars(r.out, 640, 480);
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ((std::vector<int>{got[0], got[2], got[4], got[6]}), upTo(4));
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
