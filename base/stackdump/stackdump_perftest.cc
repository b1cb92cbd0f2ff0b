// What one stack capture costs, as text and as return addresses, and what
// one caller lookup costs the first time a call site is seen (symbolisation)
// and afterwards (the per-address cache).
#include <benchmark/benchmark.h>

#include "base/stackdump/stackdump.h"
#include "platform/stacks.h"

namespace base::stackdump {
namespace {

// A few levels of the program's own frames under the capture, as a logging
// call would have.
template <int N>
[[gnu::noinline]] void nested(benchmark::State& state, void (*body)(benchmark::State&)) {
  if constexpr (N == 0) {
    body(state);
  } else {
    nested<N - 1>(state, body);
    benchmark::ClobberMemory();
  }
}

void callerText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CallerText(0));
}

void callerPC(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CallerPC(0));
}

void callerFrameCached(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform::callerFrame(2));
}

void callerFrameCold(benchmark::State& state) {
  std::vector<uintptr_t> pcs(8);
  pcs.resize(platform::returnAddresses(pcs, 2));
  for (auto _ : state) benchmark::DoNotOptimize(platform::testonly::symboliseUncached(pcs[0]));
}

void BM_CallerText(benchmark::State& state) { nested<8>(state, callerText); }
void BM_CallerPC(benchmark::State& state) { nested<8>(state, callerPC); }
void BM_CallerFrameCached(benchmark::State& state) { nested<8>(state, callerFrameCached); }
void BM_CallerFrameCold(benchmark::State& state) { nested<8>(state, callerFrameCold); }

BENCHMARK(BM_CallerText);
BENCHMARK(BM_CallerPC);
BENCHMARK(BM_CallerFrameCached);
BENCHMARK(BM_CallerFrameCold);

// Start-up's own step, so the first capture is not measured as reading the
// debug information.
const bool prepared = [] {
  platform::prepareStacks();
  Init();
  return true;
}();

}  // namespace
}  // namespace base::stackdump
