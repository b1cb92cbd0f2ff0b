/*
 * Numbers video frames visibly and reads the numbers back, with ffmpeg doing the drawing and the
 * decoding through shell commands and scratch files. The writing side builds a filter that paints
 * each frame's index, then returns the PNG stream as one string, which can be cut up and
 * interleaved with streams of other sizes. The reading side shrinks the painted strip of each
 * decoded frame to one row of gray samples and thresholds it into an index. Both sides share the
 * stripe count and the bit order, lowest bit leftmost, so a change to either must reach both. The
 * resulting list is then compared with the plain count from zero.
 */
#include "tests/barcode_frames.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>

#include "core/format/format.h"

namespace testing_frames {
namespace {

namespace fs = std::filesystem;

constexpr int kBits = 12;
constexpr int kSamplesPerBit = 8;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A scratch file that is removed when it goes out of scope.
struct TempFile {
  fs::path path;
  explicit TempFile(std::string_view suffix) {
    std::random_device rd;
    // Only a name is made here; ffmpeg creates the file. Two random words keep parallel tests
    // apart.
    path = fs::temp_directory_path() / core::format("barcode_%x_%x%s", rd(), rd(), suffix);
  }
  ~TempFile() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing, and a file that ffmpeg never
    // made is no error.
    fs::remove(path, ec);
  }
};

core::Error run(const std::string& command) {
  int status = std::system(command.c_str());
  if (status != 0) return core::errorf("command failed (%d): %s", status, command);
  return core::Error();
}

// Two boxes per bit: black always, then white where the bit is set.
std::string barFilter() {
  std::string f;
  for (int i = 0; i < kBits; ++i) {
    // The extra pixel of width closes gaps that rounding leaves when iw is no multiple of 12. It
    // spills into the next stripe, whose own black box is drawn later and covers it.
    std::string box = core::format("drawbox=x=iw*%d/%d:y=0:w=iw/%d+1:h=ih/8:t=fill", i, kBits, kBits);
    f += box + ":color=black,";
    // Frame 5 is binary 101: floor(5/1) and floor(5/4) are odd, so stripes 0 and 2 turn white,
    // while floor(5/2) = 2 leaves stripe 1 black. The single quotes keep the commas inside the
    // expression from ending the filter.
    f += box + core::format(":color=white:enable='eq(mod(floor(n/%d),2),1)',", 1 << i);
  }
  f.pop_back();
  return f;
}

}  // namespace

core::Result<std::string> makeBarcodedFrames(std::string_view size, int count, Pattern pattern) {
  if (count < 0 || count > (1 << kBits)) return core::errorf("cannot number %d frames", count);
  TempFile out(".png");
  std::string input = pattern == Pattern::kNoise
                          ? core::format("-f rawvideo -pixel_format rgb24 -video_size %s -i /dev/urandom", size)
                          : core::format("-f lavfi -i testsrc=size=%s:rate=30", size);
  std::string filter = barFilter() + (pattern == Pattern::kTestSourceWithAlpha ? ",format=rgba" : "");
  if (core::Error e = run(core::format("ffmpeg -v error -nostdin %s -frames:v %d -vf \"%s\" -c:v png -f image2pipe -y %s",
                                       input, count, filter, out.path.string()));
      e) {
    return e;
  }
  return readFile(out.path);
}

// The views point into `bytes`, which must outlive them.
std::vector<std::string_view> splitPNGs(std::string_view bytes) {
  std::vector<std::string_view> images;
  std::size_t at = 0;
  // Big-endian, as PNG stores lengths. Going through uint8_t stops bytes from 0x80 up from
  // sign-extending where char is signed.
  auto u32 = [&](std::size_t p) {
    return (uint32_t(uint8_t(bytes[p])) << 24) | (uint32_t(uint8_t(bytes[p + 1])) << 16) |
           (uint32_t(uint8_t(bytes[p + 2])) << 8) | uint32_t(uint8_t(bytes[p + 3]));
  };
  while (at + 8 <= bytes.size()) {
    std::size_t p = at + 8;
    bool ended = false;
    while (p + 12 <= bytes.size()) {
      std::size_t length = u32(p);
      std::string_view type = bytes.substr(p + 4, 4);
      // A chunk is 4 bytes of length, 4 of type, the data and 4 of checksum, so an IEND without
      // data advances by 12.
      p += 12 + length;
      if (type == "IEND") {
        ended = true;
        break;
      }
    }
    // An image cut short is dropped and ends the walk.
    if (!ended || p > bytes.size()) break;
    images.push_back(bytes.substr(at, p - at));
    at = p;
  }
  return images;
}

std::string mixFrames(const std::vector<std::string>& sets, unsigned seed) {
  std::vector<std::vector<std::string_view>> split;
  // Ends up as the length of the shortest set, so index i exists in each one.
  std::size_t count = SIZE_MAX;
  for (const std::string& s : sets) {
    split.push_back(splitPNGs(s));
    count = std::min(count, split.back().size());
  }
  std::mt19937 pick(seed);
  std::string out;
  for (std::size_t i = 0; i < count && !split.empty(); ++i) out.append(split[pick() % split.size()][i]);
  return out;
}

core::Result<std::vector<int>> readFrameIndices(const std::string& path) {
  TempFile raw(".gray");
  // Every decoded frame exactly once, whatever its time stamp; each one's bar
  // code averaged down to a few samples per stripe.
  if (core::Error e = run(core::format("ffmpeg -v error -nostdin -i %s -fps_mode passthrough "
                                       "-vf \"crop=iw:ih/8:0:0,scale=%d:1:flags=area,format=gray\" -f rawvideo -y %s",
                                       path, kBits * kSamplesPerBit, raw.path.string()));
      e) {
    return e;
  }
  std::string bytes = readFile(raw.path);
  const std::size_t row = kBits * kSamplesPerBit;
  std::vector<int> indices;
  for (std::size_t at = 0; at + row <= bytes.size(); at += row) {
    int index = 0;
    for (int bit = 0; bit < kBits; ++bit) {
      // Takes a sample from the middle of the stripe, away from edges that coding blurs: bit 2
      // covers samples 16 to 23 and reads 20.
      if (uint8_t(bytes[at + bit * kSamplesPerBit + kSamplesPerBit / 2]) > 127) index |= 1 << bit;
    }
    indices.push_back(index);
  }
  return indices;
}

std::string describeMismatch(const std::vector<int>& indices, int count) {
  std::map<int, int> seen;
  int misplaced = 0;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    ++seen[indices[i]];
    if (indices[i] != static_cast<int>(i)) ++misplaced;
  }
  // The size check catches a video that merely stops early: 0, 1 for a count of 3 has nothing
  // misplaced.
  if (misplaced == 0 && static_cast<int>(indices.size()) == count) return "";
  std::string missing, doubled;
  for (int i = 0; i < count; ++i) {
    if (seen.count(i) == 0) missing += core::format(" %d", i);
  }
  for (auto [index, n] : seen) {
    if (n > 1 || index >= count) doubled += core::format(" %d(x%d)", index, n);
  }
  // For 0, 2, 2 and a count of 3 this reports 1 missing, 2(x2) doubled and 1 out of place.
  return core::format("%d frames for %d; missing:%s; doubled or unknown:%s; %d out of place", indices.size(), count,
                      missing.empty() ? " none" : missing, doubled.empty() ? " none" : doubled, misplaced);
}

}  // namespace testing_frames
