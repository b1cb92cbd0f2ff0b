// The program's start-up, then an end of the process the way the levelled
// logger ends one, for logger_fatal_test:
//   logger_fatal_helper fatal              Fatalf: its line and stack, then SIGABRT
//   logger_fatal_helper fatal-no-signal    Fatalf where the signal cannot be sent
//   logger_fatal_helper sink-fails N       N threads log at once into a failing sink
//   logger_fatal_helper exit STATUS        an exit with STATUS
//   logger_fatal_helper flush-faults       a flush handler faults in the exit flush
// A flush handler registered before the start-up writes "flushed" to
// standard output when it runs.
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "base/log/exit.h"
#include "base/log/log.h"
#include "base/logsink/logsink.h"
#include "base/varkel/varkel.h"
#include "platform/console.h"
#include "platform/exit.h"
#include "tools/encoder/start_up.h"

namespace {

using namespace std::chrono_literals;

void out(std::string_view text) {
  (void)platform::writeStandardOutput(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

core::Error refuseSignal() { return core::Error::New("no signals here"); }

// Writes each line to standard error like the real sink, then fails.
class FailingSink : public base::logsink::Text {
 public:
  base::logsink::WriteResult Emit(const base::logsink::Meta&, std::string_view line) override {
    (void)platform::writeStandardError(line);
    return {static_cast<int64_t>(line.size()), core::Error::New("disk on fire")};
  }
  bool Enabled(const base::logsink::Meta&) override { return true; }
};

}  // namespace

int main(int argc, char** argv) {
  base::varkel::OnFlush([] { out("flushed\n"); });
  encoder::startUp(std::span<char* const>(argv, static_cast<size_t>(argc)));
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "flush-faults") {
    // Runs first in the exit flush, on the flush's own thread. The fault
    // path's call of the exit function then waits as a later caller, while
    // the exit flush runs out its budget and the exit goes on with 0.
    base::varkel::OnFlush([] { std::raise(SIGSEGV); });
    platform::exitProcess(0);
  }
  // The later callers' pause would make every other test wait 15 seconds.
  base::log::testonly::setLaterCallerWait(200ms);

  if (mode == "fatal") base::log::Fatalf("boom %d", 7);
  if (mode == "fatal-no-signal") {
    base::log::testonly::setAbortSender(&refuseSignal);
    base::log::Fatalf("boom %d", 7);
  }
  if (mode == "sink-fails" && argc > 2) {
    base::log::testonly::setAbortSender(&refuseSignal);
    static FailingSink failing;
    base::logsink::testonly::swapSinks({{&failing}, {}});
    std::vector<std::thread> threads;
    for (int i = 0; i < std::stoi(argv[2]); ++i) {
      threads.emplace_back([i] { base::log::Errorf("write %d", i); });
    }
    // The first failure ends the process; nothing here returns.
    for (auto& t : threads) t.join();
    platform::exitProcess(3);
  }
  if (mode == "exit" && argc > 2) platform::exitProcess(std::stoi(argv[2]));
  return 4;
}
