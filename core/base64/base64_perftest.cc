/*
 * Measures encodeTo and decodeTo on a 4 MiB buffer, with a plain copy of the same bytes as the
 * yardstick. Each benchmark prepares its input before the timed loop and clears one output string
 * per pass, so the loop itself covers the conversion and little else.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/base64/base64.h"

namespace {

// About one 1080p PNG frame.
constexpr size_t kFrameBytes = 4 << 20;

// The fixed seed yields the same pseudo-random bytes in every run, so timings can be compared.
std::vector<uint8_t> frameBytes() {
  std::vector<uint8_t> bytes(kFrameBytes);
  std::mt19937 rng(1);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

void BM_Encode4MB(benchmark::State& state) {
  const auto bytes = frameBytes();
  std::string out;
  for (auto _ : state) {
    out.clear();
    core::base64::encodeTo(bytes, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts raw input: 4,194,304 bytes per pass, not the 5,592,408 characters written.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Encode4MB);

// The floor for encoding: one copy of the frame's bytes.
void BM_Memcpy4MB(benchmark::State& state) {
  const auto bytes = frameBytes();
  std::string out;
  for (auto _ : state) {
    out.clear();
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Memcpy4MB);

void BM_Decode4MB(benchmark::State& state) {
  const std::string text = core::base64::encode(frameBytes());
  std::string out;
  for (auto _ : state) {
    out.clear();
    const core::Error err = core::base64::decodeTo(text, out);
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(out.data());
  }
  // Counted in decoded bytes, so both directions compare per frame byte.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFrameBytes));
}
BENCHMARK(BM_Decode4MB);

}  // namespace
