// Bar-coded frames for the exactness sweep:
//   barcode_frames make OUT COUNT SIZE[,SIZE...] [testsrc|testsrc-alpha|noise] [SEED]
//     writes COUNT numbered frames to OUT; with several sizes, each frame
//     takes one of them at random (SEED, default 1)
//   barcode_frames check VIDEO COUNT
//     exit 0 when the video holds exactly frames 0 to COUNT-1 in order;
//     otherwise says what is wrong and exits 1
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/barcode_frames.h"

namespace {

int usage() {
  std::fputs("usage: barcode_frames make OUT COUNT SIZE[,SIZE...] [testsrc|testsrc-alpha|noise] [SEED]\n"
             "       barcode_frames check VIDEO COUNT\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  std::string_view command = argv[1];
  if (command == "make" && argc >= 5) {
    int count = std::atoi(argv[3]);
    const std::string_view name = argc > 5 ? argv[5] : "testsrc";
    auto pattern = name == "noise"           ? testing_frames::Pattern::kNoise
                   : name == "testsrc-alpha" ? testing_frames::Pattern::kTestSourceWithAlpha
                                             : testing_frames::Pattern::kTestSource;
    unsigned seed = argc > 6 ? static_cast<unsigned>(std::atoi(argv[6])) : 1;
    std::vector<std::string> sets;
    std::string sizes = argv[4];
    for (std::size_t at = 0; at <= sizes.size();) {
      std::size_t comma = sizes.find(',', at);
      if (comma == std::string::npos) comma = sizes.size();
      auto frames = testing_frames::makeBarcodedFrames(sizes.substr(at, comma - at), count, pattern);
      if (!frames.ok()) {
        std::fprintf(stderr, "%s\n", frames.error().message().c_str());
        return 1;
      }
      sets.push_back(std::move(frames).value());
      at = comma + 1;
    }
    std::string out = sets.size() == 1 ? sets[0] : testing_frames::mixFrames(sets, seed);
    std::ofstream(argv[2], std::ios::binary) << out;
    return 0;
  }
  if (command == "check") {
    auto indices = testing_frames::readFrameIndices(argv[2]);
    if (!indices.ok()) {
      std::fprintf(stderr, "%s\n", indices.error().message().c_str());
      return 1;
    }
    std::string wrong = testing_frames::describeMismatch(*indices, std::atoi(argv[3]));
    if (!wrong.empty()) {
      std::printf("%s\n", wrong.c_str());
      return 1;
    }
    std::printf("ok %zu\n", indices->size());
    return 0;
  }
  return usage();
}
