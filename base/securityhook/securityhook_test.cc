/*
 * Checks that tree removal, process start and network checks in the platform layer reach the
 * policies set here, and that a refusal comes back to the caller. Init fills the platform's hook
 * slots once per process; each test then stores policies that record their arguments, runs a
 * guarded operation and compares the record. The slots cannot be filled twice, so the test of that
 * failure runs in child processes.
 */
#include "base/securityhook/securityhook.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/hook_slots.h"
#include "platform/process.h"

namespace base::securityhook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct FileCall {
  int64_t bits;
  std::string path;
  int64_t kind;
  std::vector<std::string> args;
  bool operator==(const FileCall&) const = default;
};

// Fills the platform's slots once for the whole test process and records
// every check the guarded operations make.
class SecurityHookTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Init stops the process when a slot is already filled, and googletest runs this function
    // again for each round of a repeated run.
    static std::once_flag once;
    std::call_once(once, Init);
  }
  void SetUp() override {
    std::random_device rd;
    // The random suffix keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("securityhook_test_" + std::to_string(rd()));
    fs::create_directories(dir_);
    testonly::setFilePolicy([this](int64_t bits, const std::string& path, int64_t kind,
                                   const std::vector<std::string>& args) {
      std::lock_guard lock(mu_);
      fileCalls_.push_back({bits, path, kind, args});
      // Default-constructed, this is no error and allows the operation; a test assigns it to make
      // later checks refuse.
      return fileRefusal_;
    });
    testonly::setDialPolicy([this](const std::string& network, const std::string& address) {
      std::lock_guard lock(mu_);
      dialCalls_.push_back(network + " " + address);
      return core::Error();
    });
  }
  void TearDown() override {
    // Both policies capture this fixture, while the slots outlive it. They must be emptied before
    // the fixture is destroyed, or a later check would use a dead object.
    testonly::setFilePolicy(nullptr);
    testonly::setDialPolicy(nullptr);
    fs::remove_all(dir_);
  }
  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }

  fs::path dir_;
  std::mutex mu_;
  std::vector<FileCall> fileCalls_;
  std::vector<std::string> dialCalls_;
  core::Error fileRefusal_;
};

TEST_F(SecurityHookTest, TreeRemovalChecksEachOpenAndRemoveOfAFilledDirectory) {
  // Missing and empty directories go without a check.
  EXPECT_TRUE(platform::removeTree(path("missing")).ok());
  fs::create_directory(path("empty"));
  EXPECT_TRUE(platform::removeTree(path("empty")).ok());
  EXPECT_FALSE(fs::exists(path("empty")));
  EXPECT_TRUE(fileCalls_.empty());

  fs::create_directories(path("t/sub"));
  std::ofstream(path("t/a")) << "a";
  std::ofstream(path("t/sub/b")) << "b";
  EXPECT_TRUE(platform::removeTree(path("t")).ok());
  EXPECT_FALSE(fs::exists(path("t")));
  // A directory is opened before its contents are handled and removed after them, so the top
  // directory has both the first and the last check.
  const std::vector<FileCall> want = {
      {1, path("t"), 2, {}},     {1, path("t/sub"), 2, {}}, {4, path("t/sub/b"), 4, {}},
      {4, path("t/sub"), 4, {}}, {4, path("t/a"), 4, {}},   {4, path("t"), 4, {}},
  };
  // The walk's order among siblings is the directory's own.
  EXPECT_EQ(fileCalls_.size(), want.size());
  // The six wanted calls all differ, so equal sizes and finding each one prove that there is no
  // extra or repeated check.
  for (const FileCall& call : want) {
    EXPECT_NE(std::find(fileCalls_.begin(), fileCalls_.end(), call), fileCalls_.end()) << call.path;
  }
  EXPECT_EQ(fileCalls_.front(), want.front());
  EXPECT_EQ(fileCalls_.back(), want.back());
}

TEST_F(SecurityHookTest, ProcessStartIsCheckedWithItsWholeCommandLine) {
  auto p = platform::startProcess("/bin/true", {"x", "y"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  EXPECT_TRUE(p->waitExit(10s));
  ASSERT_EQ(fileCalls_.size(), 1u);
  // The argument list starts with an empty string, followed by the program path and then the
  // arguments.
  EXPECT_EQ(fileCalls_[0], (FileCall{8, "/bin/true", 1, {"", "/bin/true", "x", "y"}}));

  // A refusal fails the start with the policy's own error, before anything
  // of it is attempted.
  fileRefusal_ = core::Error::New("not allowed");
  auto refused = platform::startProcess("/bin/true", {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), fileRefusal_);
}

TEST_F(SecurityHookTest, DialChecksGetHostAndPort) {
  EXPECT_TRUE(platform::checkNetwork("tcp", "127.0.0.1", "9222").ok());
  EXPECT_TRUE(platform::checkNetwork("tcp", "::1", "9222").ok());
  EXPECT_TRUE(platform::checkNetwork("tcp", "localhost", "80").ok());
  // The IPv6 address gets brackets, which keep its own colons apart from the one before the port.
  EXPECT_EQ(dialCalls_, (std::vector<std::string>{"tcp 127.0.0.1:9222", "tcp [::1]:9222", "tcp localhost:80"}));
}

TEST_F(SecurityHookTest, NoPolicyAllowsEverything) {
  // A null pointer becomes an empty function, and storing that puts null into the slot, which the
  // checks take as permission.
  testonly::setFilePolicy(nullptr);
  testonly::setDialPolicy(nullptr);
  EXPECT_TRUE(CheckFileOperation(8, "/bin/true", 1, {}).ok());
  EXPECT_TRUE(CheckNetConnection("tcp", "127.0.0.1:1").ok());
  fs::create_directories(path("t/sub"));
  EXPECT_TRUE(platform::removeTree(path("t")).ok());
  EXPECT_FALSE(fs::exists(path("t")));
}

TEST_F(SecurityHookTest, ChecksSeeAWholePolicyWhileAnotherThreadStoresOne) {
  const core::Error a = core::Error::New("a"), b = core::Error::New("b");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      // Each policy holds its own copy of the error. A replaced policy is kept alive by the slot,
      // so a check that is still running it can finish.
      testonly::setDialPolicy([e = i % 2 ? a : b](const std::string&, const std::string&) { return e; });
    }
    done.store(true);
  });
  while (!done.load()) {
    core::Error e = CheckNetConnection("tcp", "h:1");
    // No error is possible too: until the writer's first store, the recording policy from SetUp
    // answers.
    ASSERT_TRUE(e.ok() || e == a || e == b);
  }
  writer.join();
}

TEST(SecurityHookDeathTest, SecondFillOfASlotStops) {
  // In this style the child starts the test program afresh and runs up to the death test, so its
  // slots are empty whatever other tests did here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Init();
        Init();
      },
      ::testing::ExitedWithCode(2), "^SetDialHook called more than once\n$");
  // The file slot is filled beforehand while the dial slot is free, so Init gets past its first
  // step and stops at the second.
  EXPECT_EXIT(
      {
        (void)platform::setFileHook(
            [](int64_t, const std::string&, int64_t, const std::vector<std::string>&) { return core::Error(); });
        Init();
      },
      ::testing::ExitedWithCode(2), "^SetFileHook called more than once\n$");
}

}  // namespace
}  // namespace base::securityhook
