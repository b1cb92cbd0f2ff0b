// The frame request's cost against its floor: building the argument (the
// base64 text written straight into the request) against one copy of as
// many bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tools/encoder/webm_encoder.h"

namespace {

encoder::FrameBytes frameOf(std::size_t n) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(n);
  std::mt19937 rng(1);
  for (auto& b : *bytes) b = static_cast<uint8_t>(rng());
  (*bytes)[0] = 0x89;
  return encoder::FrameBytes{bytes, std::span<const uint8_t>(bytes->data(), bytes->size())};
}

void BM_BuildFrameRequest(benchmark::State& state) {
  const auto frame = frameOf(static_cast<std::size_t>(state.range(0)));
  std::string request;
  for (auto _ : state) {
    request.clear();
    request.reserve(encoder::frameArgumentSize(frame) + 160);
    request.append(R"({"id":7,"method":"Runtime.callFunctionOn","params":{"functionDeclaration":"f","objectId":"1","arguments":[{"value":)");
    encoder::appendFrameArgumentJSON(frame, request);
    request.append("}],\"awaitPromise\":true}}");
    benchmark::DoNotOptimize(request.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}

// The floor: one copy of the request's bytes into a buffer that is kept.
void BM_CopyRequestBytes(benchmark::State& state) {
  const auto frame = frameOf(static_cast<std::size_t>(state.range(0)));
  const std::string source(encoder::frameArgumentSize(frame) + 160, 'A');
  std::string request;
  for (auto _ : state) {
    request.clear();
    request.append(source);
    benchmark::DoNotOptimize(request.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}

// A testsrc PNG at 640x480, one at 1920x1080, a 1080p noise PNG.
BENCHMARK(BM_BuildFrameRequest)->Arg(14 << 10)->Arg(42 << 10)->Arg(6 << 20);
BENCHMARK(BM_CopyRequestBytes)->Arg(14 << 10)->Arg(42 << 10)->Arg(6 << 20);

}  // namespace
