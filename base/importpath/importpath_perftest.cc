// One caller-name lookup: cold (the named call site not yet symbolised) and
// cached (the platform keeps each address's frames once symbolised).
#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <utility>

#include "base/demangle/demangle.h"
#include "base/importpath/importpath.h"
#include "platform/stacks.h"

namespace {

// Distinct functions, so each first lookup meets an address not seen yet.
template <int N>
[[gnu::noinline]] std::string site() {
  return base::importpath::FunctionName(1);
}

template <int... I>
constexpr auto makeSites(std::integer_sequence<int, I...>) {
  return std::array<std::string (*)(), sizeof...(I)>{&site<I>...};
}
constexpr auto kSites = makeSites(std::make_integer_sequence<int, 512>{});

void prepare() {
  base::demangle::Init();
  platform::prepareStacks();
}

void BM_FunctionNameCold(benchmark::State& state) {
  prepare();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kSites[i++ % kSites.size()]());
  }
}
// Each site once: every lookup resolves a new address.
BENCHMARK(BM_FunctionNameCold)->Iterations(kSites.size());

void BM_FunctionNameCached(benchmark::State& state) {
  prepare();
  benchmark::DoNotOptimize(site<0>());
  for (auto _ : state) benchmark::DoNotOptimize(site<0>());
}
BENCHMARK(BM_FunctionNameCached);

}  // namespace
