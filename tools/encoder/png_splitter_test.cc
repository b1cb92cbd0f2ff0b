/*
 * Feeds the splitter scripted byte streams and compares the frames that come out of its queue with
 * the expected cuts, then checks the two PNG header readers against hand-built headers. Most
 * splitter tests start the real task on its own thread with a reader that controls read sizes, the
 * end and errors, and empty the queue on the test's thread; the memory test runs the task on its
 * own thread of control instead. Other tests keep frames alive on purpose, to observe
 * back-pressure, shared storage and memory use. The tests with real images need ffmpeg and are
 * skipped without it.
 */
#include "tools/encoder/png_splitter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/scope/scope.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/thread.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;  // "..."s keeps the NUL bytes a PNG header is full of

// The length is passed because the array has no terminating NUL to stop at.
const std::string S(reinterpret_cast<const char*>(kPNGSignature.data()), kPNGSignature.size());

// Hands out `data` in reads whose sizes cycle through `sizes` (0 = a read
// that returns nothing and no end), then the end or, after `failAt` bytes,
// an error. With `withLast` the final bytes come in the same read as the end
// or error.
class ScriptedReader final : public ByteReader {
 public:
  // `sizes` must not be empty, since read() takes an index modulo its length, and must hold a size
  // above 0, or non-empty data would never run out. With the default `failAt` the data ends
  // normally.
  ScriptedReader(std::string data, std::vector<std::size_t> sizes, std::size_t failAt = std::string::npos,
                 bool withLast = false)
      : data_(std::move(data)), sizes_(std::move(sizes)), failAt_(failAt), withLast_(withLast) {}

  platform::ReadResult read(std::span<uint8_t> buffer) override {
    platform::ReadResult r;
    // The splitter must stop at the first end or error. A further read fails the test, yet still
    // reports the end so that the splitter's loop finishes instead of spinning.
    if (done_) {
      ADD_FAILURE() << "read after the end or an error";
      r.end = true;
      return r;
    }
    std::size_t limit = std::min(data_.size(), failAt_);
    // Reached with nothing left to give: the end or error then comes alone, with a count of 0.
    // Empty input takes this path even with `withLast`.
    if (pos_ == limit) {
      finish(r);
      return r;
    }
    // The scripted size is only an upper limit; the buffer and the bytes left can lower it.
    // `next_` advances even on a size of 0, so the following read moves on in the pattern.
    std::size_t n = std::min({sizes_[next_++ % sizes_.size()], buffer.size(), limit - pos_});
    std::memcpy(buffer.data(), data_.data() + pos_, n);
    pos_ += n;
    r.count = n;
    if (pos_ == limit && withLast_) finish(r);
    return r;
  }

 private:
  void finish(platform::ReadResult& r) {
    done_ = true;
    // An error needs data left beyond `failAt`; a `failAt` equal to the data's size gives a normal
    // end.
    if (failAt_ < data_.size()) {
      r.error = core::Error::New("read /dev/stdin: input/output error");
    } else {
      r.end = true;
    }
  }

  std::string data_;
  std::vector<std::size_t> sizes_;
  std::size_t failAt_;
  bool withLast_;
  std::size_t pos_ = 0;
  std::size_t next_ = 0;
  bool done_ = false;
};

// Copies each frame into a string and lets the frame go before waiting for the next, so draining
// never keeps storage blocks alive. It returns only because the splitter closes the queue after
// its last frame.
std::vector<std::string> drain(FrameQueue& frames) {
  std::vector<std::string> out;
  while (auto f = frames.receive()) out.emplace_back(reinterpret_cast<const char*>(f->data()), f->size());
  return out;
}

// EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
// function that returns one. A failed start is recorded and gives null.
std::shared_ptr<FrameQueue> startSplitter(std::unique_ptr<ByteReader> reader) {
  auto frames = splitPNGFrames(std::move(reader));
  EXPECT_TRUE(frames.ok()) << frames.error().message();
  return frames.ok() ? *frames : nullptr;
}

// Cutting and draining run on two threads, so an input may hold more frames than the queue's five
// places.
std::vector<std::string> split(std::unique_ptr<ByteReader> reader) { return drain(*startSplitter(std::move(reader))); }

// Read patterns every input is fed with: single sizes from one byte up to
// a whole read, and mixed ones that put cut points everywhere.
const std::vector<std::vector<std::size_t>> kReadPatterns = {
    {1}, {2}, {3}, {5}, {7}, {8}, {9}, {13}, {64}, {65536}, {1, 0, 8, 3, 0, 17}, {7, 1, 9, 2, 65536},
};

struct SplitCase {
  const char* name;
  std::string input;
  std::vector<std::string> frames;
};

std::vector<SplitCase> splitCases() {
  // The headers look real (64x48 here, 256x256 below), but the splitter reads none of it: only the
  // signatures decide the cuts.
  const std::string image1 = S + "\0\0\0\rIHDR\0\0\0\x40\0\0\0\x30"s + "body-one";
  const std::string image2 = S + "\0\0\0\rIHDR\0\0\x01\0\0\0\x01\0"s + "body-two";
  // The case with garbage ending in part of a signature, in reads of 13: the first read is all 'g'
  // and its last 7 bytes are kept. The second brings 7 more 'g' and 6 signature bytes; again 7 are
  // kept, one 'g' and those 6. The third completes the signature, the 'g' is dropped, and the
  // frame is the signature and "x".
  return {
      {"empty input", "", {}},
      {"shorter than a signature", "\x89PNG", {}},
      {"garbage only", std::string(100, '\x89') + "PNG\r\n\x1a" + std::string(50, 'z'), {}},
      {"lone signature", S, {S}},
      {"one image", image1, {image1}},
      {"two images", image1 + image2, {image1, image2}},
      {"back to back signatures", S + S + S, {S, S, S}},
      {"garbage before the first image", "garbage\x89PN\x89PNG\r\n" + image1 + image2, {image1, image2}},
      {"garbage ending in part of a signature", std::string(20, 'g') + "\x89PNG" + "\r\n\x1a\n" + "x", {S + "x"}},
      {"trailing newline stays with its image", image1 + "\n" + image2 + "\n", {image1 + "\n", image2 + "\n"}},
      {"truncated last image", image1 + S + "\0\0\0\rIH"s, {image1, S + "\0\0\0\rIH"s}},
      {"partial signature at the end belongs to the frame", image1 + "\x89PNG\r", {image1 + "\x89PNG\r"}},
      {"near signatures inside data", S + "\x89PNG\r\n\x1a" + "\x89PNG\r\n\n" + "\x89\x89PNG", {S + "\x89PNG\r\n\x1a" + "\x89PNG\r\n\n" + "\x89\x89PNG"}},
      {"signature inside image data cuts there", image1 + S + "rest", {image1, S + "rest"}},
  };
}

// Fourteen inputs, twelve read patterns and two kinds of ending make 336 runs. The failure text
// names only a pattern's first size, and both 1 and 7 begin two patterns.
TEST(PNGSplitterTest, CutsAtEverySignatureWhateverTheReadSizes) {
  for (const auto& c : splitCases()) {
    for (const auto& sizes : kReadPatterns) {
      for (bool withLast : {false, true}) {
        auto got = split(std::make_unique<ScriptedReader>(c.input, sizes, std::string::npos, withLast));
        EXPECT_EQ(got, c.frames) << c.name << ", first read size " << sizes[0] << (withLast ? ", end with last bytes" : "");
      }
    }
  }
}

TEST(PNGSplitterTest, ReadErrorEndsTheInput) {
  const std::string input = S + "first" + S + "second" + S + "never read";
  // 24 bytes: 13 for the first image, then 8 of signature and "sec". The whole input is 45 bytes,
  // so every `failAt` below falls inside it and gives an error rather than an end.
  const std::size_t failAt = (S + "first" + S + "sec").size();
  // What arrived before the error is still handed on. An error 4 bytes into the second signature
  // leaves those 4 bytes at the end of the first frame, since an incomplete signature cuts
  // nothing.
  struct Case {
    const char* name;
    std::size_t failAt;
    std::vector<std::string> frames;
  } cases[] = {
      {"error in the middle of an image", failAt, {S + "first", S + "sec"}},
      {"error right after a signature", (S + "first" + S).size(), {S + "first", S}},
      {"error inside a signature", (S + "first").size() + 4, {S + "first\x89PNG"}},
      {"error before any byte", 0, {}},
  };
  for (const auto& c : cases) {
    for (const auto& sizes : kReadPatterns) {
      for (bool withLast : {false, true}) {
        auto got = split(std::make_unique<ScriptedReader>(input, sizes, c.failAt, withLast));
        EXPECT_EQ(got, c.frames) << c.name << ", first read size " << sizes[0];
      }
    }
  }
}

TEST(PNGSplitterTest, FullQueueHoldsTheSplitterBackAndDropsNothing) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    want.push_back(S + "frame " + std::to_string(i));
    input += want.back();
  }
  // All twenty frames fit in one read, so the splitter has every byte at once and only the queue
  // can hold it back.
  auto frames = startSplitter(std::make_unique<ScriptedReader>(input, std::vector<std::size_t>{65536}));
  std::this_thread::sleep_for(100ms);
  // The sixth frame waits inside send(), so it is not counted here.
  EXPECT_EQ(frames->size(), 5u);
  EXPECT_EQ(drain(*frames), want);
}

TEST(PNGSplitterTest, FramesShareStorageAndOutliveIt) {
  // Frames from one read sit side by side in one block; frames kept after
  // the splitter has moved on to newer blocks still read correctly.
  std::string body(3 << 20, 'b');
  std::string input;
  // Each of these frames takes about a block, and all are kept until the end. Well over thirteen
  // of them would hang the test: the splitter would wait for a block to be let go while the loop
  // below waits for a frame.
  for (int i = 0; i < 8; ++i) input += S + std::to_string(i) + body;
  input += S + "a" + S + "b";
  auto frames = startSplitter(std::make_unique<ScriptedReader>(input, std::vector<std::size_t>{65536}));
  std::vector<FrameBytes> kept;
  FrameBytes f;
  while (frames->receive(f) == core::RecvStatus::Item) kept.push_back(f);
  ASSERT_EQ(kept.size(), 10u);
  for (int i = 0; i < 8; ++i) {
    std::string got(reinterpret_cast<const char*>(kept[i].data()), kept[i].size());
    EXPECT_EQ(got, S + std::to_string(i) + body) << i;
  }
  // The input is 384 full reads and 90 bytes more, so both 9-byte frames arrive in the last read,
  // are appended together and lie in one block, the second starting where the first ends.
  EXPECT_EQ(kept[8].storage, kept[9].storage);
  EXPECT_EQ(kept[8].data() + kept[8].size(), kept[9].data());
}

TEST(PNGSplitterTest, KeptFramesHoldLittleMoreThanTheirBytes) {
  // The frames in flight are what the encoder's memory is made of: the
  // storage behind them must not be a multiple of their size, whatever the
  // frame size. Every frame is kept, so everything the splitter allocated
  // is still in use at the end.
  if (platform::heapBytesInUse() == 0) GTEST_SKIP() << "the C library does not tell its heap use";
  // One size below the 1 MiB from which frames get their own block, one above it, and one that
  // outgrows even the first 4 MiB block, so that growing a block is measured too.
  for (std::size_t frameSize : {std::size_t{300} << 10, std::size_t{2700} << 10, std::size_t{6100} << 10}) {
    // Must stay below the limit of thirteen live blocks: the splitter runs on this thread, and
    // nobody else could let a frame go.
    const int count = 10;
    std::string input;
    for (int i = 0; i < count; ++i) input += S + std::string(frameSize - S.size(), static_cast<char>('a' + i));
    ScriptedReader reader(input, {65536});
    // Room for every frame, because nothing drains the queue until the splitter has returned.
    FrameQueue frames(count + 1);
    // Taken after the input, the reader's copy of it and the queue exist, so that they do not
    // count as held.
    const std::size_t before = platform::heapBytesInUse();
    runPNGSplitter(reader, frames);
    const std::size_t held = platform::heapBytesInUse() - before;
    // Room for one shared block of small frames, and a sixteenth of each
    // large frame with two reads besides.
    const std::size_t bound = input.size() + input.size() / 16 + count * (128u << 10) + (4u << 20);
    // For 300 KiB frames the 3000 KiB of input fit in one 4096 KiB block, while the bound is 3000
    // + 187.5 + 1280 + 4096, about 8563 KiB.
    EXPECT_LE(held, bound) << "frames of " << (frameSize >> 10) << " KiB: " << (held >> 10) << " KiB held for "
                           << (input.size() >> 10) << " KiB of frames";
    // Drained only after the measurement, as draining lets the storage go.
    EXPECT_EQ(drain(frames).size(), static_cast<std::size_t>(count));
  }
}

TEST(PNGSplitterTest, LargeFramesHeldDownstreamHoldTheSplitterBack) {
  // A large frame has a block of its own. While a dozen of them are held,
  // past the queue, the splitter reads no further; it goes on as they are
  // let go, and nothing is lost.
  const int count = 30;
  std::string input;
  // Frames of 1.5 MiB, each filled with a letter that follows from its number, so that a lost or
  // swapped frame shows: frame 27 is filled with 'b'.
  for (int i = 0; i < count; ++i) input += S + std::string((3u << 19) - S.size(), static_cast<char>('a' + i % 26));
  auto frames = startSplitter(std::make_unique<ScriptedReader>(input, std::vector<std::size_t>{65536}));
  std::vector<FrameBytes> held;
  FrameBytes f;
  // Each receive gets its own 300 ms. Running out of time is the sign that the splitter has
  // stopped, since the queue is not yet closed.
  while (frames->receive(f, core::Scope::WithTimeout(nullptr, 300ms).get()) == core::RecvStatus::Item) {
    held.push_back(f);
  }
  EXPECT_GE(held.size(), 6u) << "more than the queue holds";
  // Thirteen blocks; the first, made before any frame's size was known, is
  // shared by two frames.
  EXPECT_LE(held.size(), 14u) << "no more than the live-block limit";
  // The count goes on from the frames already held, so the letters below are checked against each
  // frame's place in the whole input.
  std::size_t got = held.size();
  held.clear();
  while (frames->receive(f) == core::RecvStatus::Item) {
    EXPECT_EQ(f.size(), 3u << 19);
    EXPECT_EQ(f.data()[S.size()], static_cast<uint8_t>('a' + got % 26)) << got;
    ++got;
    // Lets the block go before the next receive waits.
    f = {};
  }
  EXPECT_EQ(got, static_cast<std::size_t>(count));
}

TEST(PNGSplitterTest, ASplitterThatCannotStartIsAFailureNotAnEmptyInput) {
  platform::testonly::failThreadStartsAfter(0);
  auto frames = splitPNGFrames(std::make_unique<ScriptedReader>(S + "frame", std::vector<std::size_t>{65536}));
  // Set back before the first assertion, which could leave the test and let later thread starts
  // fail.
  platform::testonly::failThreadStartsAfter(-1);
  ASSERT_FALSE(frames.ok());
  // splitPNGFrames passes the thread start's error on unchanged.
  EXPECT_EQ(frames.error().message(), "start splitter thread: resource temporarily unavailable");
}

TEST(PNGSplitterTest, CuttingOneHugeImageIsLinear) {
  // A rescan of the whole frame in progress after every read would take
  // seconds here (800 reads of a 50 MB image); a linear cut takes a small
  // fraction of one.
  std::mt19937 rng(1);
  // The fixed seed gives the same bytes on every run.
  std::string random(50 << 20, '\0');
  for (auto& c : random) c = static_cast<char>(rng());
  std::string nearMisses;
  while (nearMisses.size() < (50u << 20)) nearMisses += "\x89PNG\r\n\x1a";
  // The second body is the hard one for the search: every seventh byte is a candidate that matches
  // seven bytes of the signature and fails on the eighth.
  for (const std::string* body : {&random, &nearMisses}) {
    std::string input = S + *body + S + "tail";
    // The time also covers copying the input into the reader and the frames out of the queue, both
    // linear.
    auto start = std::chrono::steady_clock::now();
    auto got = split(std::make_unique<ScriptedReader>(input, std::vector<std::size_t>{65536}));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].size(), S.size() + body->size());
    // Rescanning would read about 25 MiB on average after each of 800 reads, some 20 GB in all, so
    // the limit can be generous and still tell the two apart.
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
}

// Real PNG files from ffmpeg, written one file per image so that the
// expected cut points are known independently of the splitter.
class RealPNGTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs.
    if (std::system("ffmpeg -version >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "ffmpeg not installed";
    }
    auto dir = platform::makePrivateTempDir("png_splitter_test");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    dir_ = *dir;
    std::string cmd = "ffmpeg -v error -f lavfi -i testsrc=size=64x48:rate=30 -frames:v 3 -c:v png '" + dir_ +
                      "/frame%d.png'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // ffmpeg numbers the files from 1.
    for (int i = 1; i <= 3; ++i) {
      auto png = platform::readFile(dir_ + "/frame" + std::to_string(i) + ".png");
      ASSERT_TRUE(png.ok()) << png.error().message();
      images_.push_back(*png);
    }
  }
  void TearDown() override {
    // Empty when SetUp was skipped or could not make the directory; there is nothing to remove
    // then.
    if (!dir_.empty()) {
      EXPECT_TRUE(platform::removeTree(dir_).ok());
    }
  }

  std::string dir_;
  std::vector<std::string> images_;
};

TEST_F(RealPNGTest, SplitsFfmpegImagesBackIntoFiles) {
  struct Case {
    const char* name;
    std::string separator;
  } cases[] = {{"back to back", ""}, {"newline after each", "\n"}};
  // The separator is expected at the end of each image's frame, the last one included, because a
  // frame runs up to the next signature or the end.
  for (const auto& c : cases) {
    std::string input;
    std::vector<std::string> want;
    for (const auto& img : images_) {
      input += img + c.separator;
      want.push_back(img + c.separator);
    }
    for (std::size_t size : {1, 1000, 65536}) {
      auto got = split(std::make_unique<ScriptedReader>(input, std::vector<std::size_t>{size}));
      EXPECT_EQ(got, want) << c.name << ", reads of " << size;
    }
  }
  for (const auto& img : images_) {
    auto dims = getPNGDimensions(std::span(reinterpret_cast<const uint8_t*>(img.data()), img.size()));
    ASSERT_TRUE(dims.ok()) << dims.error().message();
    EXPECT_EQ(dims->width, 64u);
    EXPECT_EQ(dims->height, 48u);
  }
}

TEST(PNGDimensionsTest, ReadsTheHeaderOrSaysWhatIsWrong) {
  const std::string ihdr = "\0\0\0\x0dIHDR"s;
  // An empty `error` means success is expected. The checks run in order, so each row passes those
  // before the one it aims at: "bad magic" has the full 24 bytes and differs only in the
  // signature's last byte. In the 24-byte row 0x0280 is 640 and 0x01e0 is 480.
  struct Case {
    const char* name;
    std::string data;
    std::string error;
    PNGDimensions want;
  } cases[] = {
      {"empty", "", "png data too short", {}},
      {"23 bytes", S + ihdr + std::string(7, '\1'), "png data too short", {}},
      {"bad magic", "\x89PNG\r\n\x1a\r" + ihdr + std::string(8, '\1'), "invalid png magic", {}},
      {"other first chunk", S + "\0\0\0\x0dIDAT"s + std::string(8, '\1'), "first chunk is not IHDR", {}},
      {"24 bytes is enough", S + ihdr + "\0\0\x02\x80\0\0\x01\xe0"s, "", {640, 480}},
      {"big endian", S + ihdr + "\x01\x02\x03\x04\x0a\x0b\x0c\x0d"s + "rest", "", {0x01020304, 0x0a0b0c0d}},
      {"smallest", S + ihdr + "\0\0\0\x01\0\0\0\x01"s, "", {1, 1}},
      {"largest", S + ihdr + "\x7f\xff\xff\xff\x7f\xff\xff\xff"s, "", {0x7fffffff, 0x7fffffff}},
      {"width 0", S + ihdr + "\0\0\0\0\0\0\x01\xe0"s, "invalid png dimensions 0x480", {}},
      {"height 0", S + ihdr + "\0\0\x02\x80\0\0\0\0"s, "invalid png dimensions 640x0", {}},
      {"width 2^31", S + ihdr + "\x80\0\0\0\0\0\x01\xe0"s, "invalid png dimensions 2147483648x480", {}},
      {"height 2^32-1", S + ihdr + "\0\0\x02\x80\xff\xff\xff\xff"s, "invalid png dimensions 640x4294967295", {}},
  };
  for (const auto& c : cases) {
    auto got = getPNGDimensions(std::span(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()));
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->width, c.want.width) << c.name;
      EXPECT_EQ(got->height, c.want.height) << c.name;
    }
  }
}

TEST(ImageTransparencyTest, ColourTypeOrTRNSChunkBeforeTheImageData) {
  // IHDR of a 640x480 image, 8 bits, of the given colour type; its CRC is
  // never checked.
  auto header = [](char colourType) {
    // The colour type lands at offset 25: 8 bytes of signature, 4 of length, 4 of type, 8 of
    // dimensions and 1 of bit depth. The whole header is 33 bytes, where the next chunk starts.
    return S + "\0\0\0\x0dIHDR\0\0\x02\x80\0\0\x01\xe0\x08"s + colourType + "\0\0\0"s + "crc!";
  };
  // Only the low two length bytes are written, so `length` must stay below 65536. The result is
  // `length` + 12 bytes, the step the chunk walk takes: a PLTE of 9 fills 21 bytes, and the chunk
  // after it starts at 54.
  auto chunk = [](const std::string& type, std::size_t length) {
    std::string c = {'\0', '\0', static_cast<char>(length >> 8), static_cast<char>(length & 0xff)};
    return c + type + std::string(length, 'x') + "crc!";
  };
  // Where a PNG ends too early to tell, the answer is true. The cut gAMA chunk has 10 of its 16
  // bytes: enough to read its length and type, but the walk cannot step past it.
  struct Case {
    const char* name;
    std::string data;
    bool want;
  } cases[] = {
      {"RGB", header('\2') + chunk("IDAT", 10) + chunk("IEND", 0), false},
      {"grey", header('\0') + chunk("IDAT", 10), false},
      {"RGB with alpha", header('\6') + chunk("IDAT", 10), true},
      {"grey with alpha", header('\4') + chunk("IDAT", 10), true},
      {"palette with tRNS after other chunks", header('\3') + chunk("PLTE", 9) + chunk("tRNS", 3) + chunk("IDAT", 10),
       true},
      {"palette without tRNS", header('\3') + chunk("PLTE", 9) + chunk("IDAT", 10), false},
      {"tRNS after the image data does not count", header('\2') + chunk("IDAT", 10) + chunk("tRNS", 6), false},
      {"cut before the colour type", header('\2').substr(0, 25), true},
      {"cut inside a chunk before the image data", header('\2') + chunk("gAMA", 4).substr(0, 10), true},
      {"chunk longer than the data", header('\2') + "\xff\xff\xff\xffgAMA"s, true},
      {"not a PNG (sent as JPEG)", "\xff\xd8\xff\xe0 JFIF"s, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(imageMayBeTransparent(std::span(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size())),
              c.want)
        << c.name;
  }
}

}  // namespace
}  // namespace encoder
