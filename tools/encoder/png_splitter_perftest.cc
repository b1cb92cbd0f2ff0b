// How fast the splitter cuts a stream of real PNG frames, next to the bare
// scans (memchr for the signature's first byte, memmem for all of it) that
// bound any cutter that looks at every byte.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "tools/encoder/png_splitter.h"

namespace encoder {
namespace {

// 300 frames of 640x480 test pattern, made once.
const std::string& stream() {
  static const std::string bytes = [] {
    auto dir = platform::makePrivateTempDir("png_splitter_perftest");
    if (!dir.ok()) return std::string();
    std::string file = *dir + "/stream";
    std::string cmd = "ffmpeg -v error -f lavfi -i testsrc=size=640x480:rate=30 -frames:v 300 -c:v png "
                      "-f image2pipe - > '" + file + "'";
    std::string out;
    if (std::system(cmd.c_str()) == 0) {
      if (auto content = platform::readFile(file); content.ok()) out = std::move(*content);
    }
    (void)platform::removeTree(*dir);
    return out;
  }();
  return bytes;
}

class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(const std::string& bytes) : bytes_(bytes) {}
  platform::ReadResult read(std::span<uint8_t> buffer) override {
    platform::ReadResult r;
    std::size_t n = std::min(buffer.size(), bytes_.size() - pos_);
    std::memcpy(buffer.data(), bytes_.data() + pos_, n);
    pos_ += n;
    r.count = n;
    r.end = n == 0;
    return r;
  }

 private:
  const std::string& bytes_;
  std::size_t pos_ = 0;
};

void BM_SplitPNGFrames(benchmark::State& state) {
  const std::string& bytes = stream();
  if (bytes.empty()) {
    state.SkipWithError("ffmpeg gave no frames");
    return;
  }
  std::size_t frames = 0;
  for (auto _ : state) {
    auto queue = splitPNGFrames(std::make_unique<MemoryReader>(bytes));
    if (!queue.ok()) {
      state.SkipWithError(queue.error().message().c_str());
      return;
    }
    while (auto f = (*queue)->receive()) {
      benchmark::DoNotOptimize(f->data());
      ++frames;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["frames"] = benchmark::Counter(static_cast<double>(frames) / state.iterations());
}
BENCHMARK(BM_SplitPNGFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

// The cutting alone, on the calling thread into a queue with room for every
// frame: what is left of the cost without the hand-off between threads.
void BM_RunPNGSplitterNoHandoff(benchmark::State& state) {
  const std::string& bytes = stream();
  if (bytes.empty()) {
    state.SkipWithError("ffmpeg gave no frames");
    return;
  }
  for (auto _ : state) {
    FrameQueue queue(1000);
    MemoryReader reader(bytes);
    runPNGSplitter(reader, queue);
    benchmark::DoNotOptimize(queue.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RunPNGSplitterNoHandoff)->Unit(benchmark::kMillisecond);

void BM_MemchrScan(benchmark::State& state) {
  const std::string& bytes = stream();
  for (auto _ : state) {
    std::size_t hits = 0;
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end && (p = static_cast<const char*>(std::memchr(p, 0x89, end - p))) != nullptr) {
      ++hits;
      ++p;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MemchrScan)->Unit(benchmark::kMillisecond);

void BM_MemmemScan(benchmark::State& state) {
  const std::string& bytes = stream();
  for (auto _ : state) {
    std::size_t hits = 0;
    const char* p = bytes.data();
    const char* end = p + bytes.size();
    while (p < end && (p = static_cast<const char*>(::memmem(p, end - p, kPNGSignature.data(), 8))) != nullptr) {
      ++hits;
      ++p;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_MemmemScan)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace encoder
