// The platform tests' main: fills the hook slots with forwarding hooks and
// runs the helper modes that tests start as child processes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/exit.h"
#include "platform/process.h"
#include "platform/platform_test_support.h"

namespace platform::testing {

FileCheck fileCheck;
ProcessCheck processCheck;
std::string selfPath;

}  // namespace platform::testing

namespace {

// Registers hooks that each append their number to `file`, then exits.
[[noreturn]] void exitHooksMode(const std::string& file) {
  for (int i = 1; i <= 3; ++i) {
    platform::addExitHook([file, i](int status) {
      std::ofstream(file, std::ios::app) << i << ":" << status << " ";
    });
  }
  platform::exitProcess(7);
}

// Starts a long sleeper, reports its pid in `file`, then waits to be killed.
[[noreturn]] void spawnSleeperMode(const std::string& file) {
  auto sleeper = platform::startProcess("sleep", {"100"});
  if (!sleeper.ok()) platform::exitProcess(2);
  {
    std::ofstream out(file + ".tmp");
    out << sleeper->pid();
  }
  std::rename((file + ".tmp").c_str(), file.c_str());
  std::this_thread::sleep_for(std::chrono::seconds(100));
  platform::exitProcess(3);
}

}  // namespace

int main(int argc, char** argv) {
  platform::testing::selfPath = argv[0];
  if (argc == 3 && std::string(argv[1]) == "--exit-hooks") exitHooksMode(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--spawn-sleeper") spawnSleeperMode(argv[2]);

  (void)platform::setFileHook([](int64_t, const std::string& path, int64_t kind, const std::vector<std::string>& args) {
    if (kind == platform::kOperationStartProcess) {
      auto& hook = platform::testing::processCheck;
      // The arguments after the working directory and the program name.
      return hook ? hook(path, std::vector<std::string>(args.begin() + 2, args.end())) : core::Error();
    }
    auto& hook = platform::testing::fileCheck;
    return hook ? hook(kind == platform::kOperationOpen ? "open" : "remove", path) : core::Error();
  });
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
