// Logs known messages to the real standard error and reports on standard
// output what log_test needs to check them: the process id and the line of
// each call.
//   log_stderr_helper lines            one message of each shape
//   log_stderr_helper threads N M      N threads, M warnings each, at once
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/format/format.h"
#include "log/log.h"
#include "platform/console.h"

namespace {

void report(std::string_view text) {
  (void)platform::writeStandardOutput(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

void logOneOfEach() {
  std::string lines = core::format("pid %d\n", platform::processId());
  // Each site's line number is taken on the line of the call itself.
  int at = __LINE__; logfacade::Warnf("verbatim %v stays");
  lines += core::format("verbatim %d\n", at);
  at = __LINE__; logfacade::Errorf("value %d of %q", 42, "x");
  lines += core::format("formatted %d\n", at);
  at = __LINE__; logfacade::Warnf("ends in a newline\n");
  lines += core::format("newline %d\n", at);
  at = __LINE__; logfacade::Errorf("two\nlines");
  lines += core::format("embedded %d\n", at);
  at = __LINE__; logfacade::VlogWarnfSkip(1, 0, "verbose");
  lines += core::format("verbose %d\n", at);
  at = __LINE__; logfacade::Output(1, 0, U'I', "direct");
  lines += core::format("direct %d\n", at);
  report(lines);
}

void logFromThreads(int threads, int perThread) {
  const std::string filler(300, 'x');
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, perThread, &filler] {
      for (int i = 0; i < perThread; ++i) logfacade::Warnf("thread %d line %d %s", t, i, filler);
    });
  }
  for (auto& w : workers) w.join();
}

}  // namespace

int main(int argc, char** argv) {
  logfacade::Init();
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "lines") {
    logOneOfEach();
  } else if (mode == "threads" && argc == 4) {
    logFromThreads(std::stoi(argv[2]), std::stoi(argv[3]));
  } else {
    return 2;
  }
  return 0;
}
