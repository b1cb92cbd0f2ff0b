// A program that faults on purpose, for the fault path's tests: each mode
// sets up the signal handling as the encoder's start-up does, fills the
// exit-function slot with a function that writes a marker, and then faults
// (or is terminated) in the way that the mode names. Not part of the
// product.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/exit.h"
#include "platform/signals.h"
#include "platform/stacks.h"
#include "platform/thread.h"

namespace {

void say(std::string_view text) { (void)!::write(2, text.data(), text.size()); }

[[noreturn]] void sleepForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

volatile int* volatile nowhere = nullptr;

[[gnu::noinline]] void crashInWorker() {
  *nowhere = 1;
}

volatile int never = -1;

[[gnu::noinline]] int recurseForever(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  if (depth == never) return 0;
  return recurseForever(depth + 1) + pad[0];
}

[[gnu::noinline]] void throwInWorker() { throw std::runtime_error("boom in the worker"); }

void startWorker(void (*body)()) {
  auto worker = platform::startThread("worker", body);
  if (!worker.ok()) std::_Exit(90);
  worker->detach();
}

std::atomic<int> atBarrier{0};

[[gnu::noinline]] void crashTogether() {
  atBarrier.fetch_add(1);
  while (atBarrier.load() < 2) {
  }
  *nowhere = 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  std::string mode = argv[1];
  platform::installSignalHandling();
  platform::prepareThreadForFaults();
  platform::prepareStacks();
  platform::VarkelRegisterExitFunction([] {
    say("exit function ran\n");
  });

  if (mode == "segv-in-thread") {
    startWorker(crashInWorker);
  } else if (mode == "overflow-in-thread") {
    startWorker([] { recurseForever(0); });
  } else if (mode == "throw-in-thread") {
    startWorker(throwInWorker);
  } else if (mode == "two-faults") {
    startWorker(crashTogether);
    startWorker(crashTogether);
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "terminate") {
    platform::onTermination([] { say("clean-up 1\n"); });
    platform::onTermination([] { say("clean-up 2\n"); });
    say("ready\n");
  } else if (mode == "terminate-hanging") {
    platform::onTermination([] { say("clean-up that hangs\n"); sleepForever(); });
    platform::onTermination([] { say("clean-up that throws\n"); throw std::runtime_error("no"); });
    say("ready\n");
  } else {
    return 64;
  }
  sleepForever();
}
