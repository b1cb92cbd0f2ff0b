// The logger's hot paths against snprintf of the same text as the floor:
// a verbose call that is off (no patterns: two atomic loads), one that is on
// through the per-site cache, and one whole line formatted for a sink.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "base/log/log.h"

namespace {

using base::log::V;

// Takes every line and drops it, so the cost measured is the logger's.
class DiscardSink : public base::logsink::Text {
 public:
  base::logsink::WriteResult Emit(const base::logsink::Meta&, std::string_view line) override {
    benchmark::DoNotOptimize(line.data());
    return {static_cast<int64_t>(line.size()), core::Error()};
  }
  bool Enabled(const base::logsink::Meta&) override { return true; }
};

DiscardSink sink;

void useSink() {
  static bool once = [] {
    base::logsink::testonly::swapSinks({{&sink}, {}});
    return true;
  }();
  benchmark::DoNotOptimize(once);
}

void BM_VerboseOffNoPatterns(benchmark::State& state) {
  (void)base::log::verbosity().setPatterns("");
  int i = 0;
  for (auto _ : state) V(1).Infof("frame %d of %s", ++i, "input");
}
BENCHMARK(BM_VerboseOffNoPatterns);

void BM_VerboseOnThroughSiteCache(benchmark::State& state) {
  (void)base::log::verbosity().setPatterns("log_perftest=1");
  for (auto _ : state) {
    const bool on = static_cast<bool>(V(1));
    benchmark::DoNotOptimize(on);
  }
  (void)base::log::verbosity().setPatterns("");
}
BENCHMARK(BM_VerboseOnThroughSiteCache);

void BM_VerboseOnLineThroughSiteCache(benchmark::State& state) {
  useSink();
  (void)base::log::verbosity().setPatterns("log_perftest=1");
  int i = 0;
  for (auto _ : state) V(1).Infof("frame %d of %s", ++i, "input");
  (void)base::log::verbosity().setPatterns("");
}
BENCHMARK(BM_VerboseOnLineThroughSiteCache);

void BM_LineToSink(benchmark::State& state) {
  useSink();
  int i = 0;
  for (auto _ : state) base::log::Infof("frame %d of %s", ++i, "input");
}
BENCHMARK(BM_LineToSink);

// The floor: the same header and message by the C library alone.
void BM_SnprintfSameText(benchmark::State& state) {
  char buf[256];
  int i = 0;
  for (auto _ : state) {
    const int n = std::snprintf(buf, sizeof buf, "I%02d%02d %02d:%02d:%02d.%06d %7d %s:%d] frame %d of %s\n", 3, 3, 7, 5,
                                9, 42, 4711, "log_perftest.cc", 57, ++i, "input");
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_SnprintfSameText);

}  // namespace
