#include "platform/netns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/files.h"
#include "platform/posix_util.h"
#include "platform/process.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using posix::UniqueFd;
namespace fs = std::filesystem;

std::string selfPath;

// A TCP socket bound to 127.0.0.1:`port` (0: any), listening; or the errno.
UniqueFd listenOn(uint16_t port, int& err) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!fd.valid() || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 4) != 0) {
    err = errno;
    return UniqueFd();
  }
  err = 0;
  return fd;
}

uint16_t portOf(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

int connectTo(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return errno;
  return 0;
}

std::string errText(int err) { return err == 0 ? "ok" : posix::errnoText(err); }

// Helper mode: enters the private network, then tries to take `port` on
// 127.0.0.1 (held by the test in the network it runs in) and to connect to
// itself there; reports each outcome as a "key=value" line.
[[noreturn]] void privateNetworkMode(const std::string& report, uint16_t port) {
  core::Error entered = enterPrivateNetwork();
  std::ostringstream out;
  out << "error=" << entered.message() << "\n";
  out << "uid=" << ::geteuid() << "\n";
  int err = 0;
  UniqueFd listener = listenOn(port, err);
  out << "bind=" << errText(err) << "\n";
  if (listener.valid()) out << "self=" << errText(connectTo(port)) << "\n";
  {
    std::ofstream(report + ".tmp") << out.str();
  }
  std::rename((report + ".tmp").c_str(), report.c_str());
  ::_exit(0);
}

std::map<std::string, std::string> readReport(const std::string& path) {
  std::map<std::string, std::string> r;
  std::istringstream in(readFile(path).ok() ? *readFile(path) : "");
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) r[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return r;
}

// The port held in the test's network must be free in the private one, and
// reachable there from the process itself only.
TEST(PrivateNetworkTest, PortsOfTheSharedNetworkAreNotSeenAndLoopbackIsUp) {
  int err = 0;
  UniqueFd held = listenOn(0, err);
  ASSERT_TRUE(held.valid()) << errText(err);
  const std::string port = std::to_string(portOf(held.get()));

  auto dir = makePrivateTempDir("netns_test");
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  // A copy that every user can run, for the case run as another user.
  ::chmod(dir->c_str(), 0755);
  const std::string self = *dir + "/netns_test";
  fs::copy_file(selfPath, self);
  // Where the helper, whoever it runs as, writes its report.
  const std::string out = *dir + "/out";
  ::mkdir(out.c_str(), 0700);
  ::chmod(out.c_str(), 0777);

  const bool root = ::geteuid() == 0;
  // An oracle of its own for whether this machine allows namespaces at all.
  auto allowed = startProcess("unshare", root ? std::vector<std::string>{"--net", "true"}
                                              : std::vector<std::string>{"--user", "--net", "true"});
  const bool namespacesAllowed = allowed.ok() && allowed->waitExit(10s) && allowed->exitStatus() == 0;
  const std::string limited =
      "echo 0 > /proc/sys/user/max_net_namespaces && echo 0 > /proc/sys/user/max_user_namespaces && "
      "exec \"$0\" \"$@\"";
  struct Case {
    std::string name;
    std::vector<std::string> wrapper;  // run in front of the helper
    bool needsRoot;
    bool needsNamespaces;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"as this user", {}, false, true, {{"error", ""}, {"uid", std::to_string(::geteuid())}, {"bind", "ok"}, {"self", "ok"}}},
      // Without the right to make a plain network namespace: a user
      // namespace, with the user id kept as it was.
      {"as another user",
       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
       true,
       true,
       {{"error", ""}, {"uid", "65534"}, {"bind", "ok"}, {"self", "ok"}}},
      // Namespaces exhausted: an error, and the process still in the
      // network it started in, where the port is taken.
      {"where namespaces cannot be made",
       {"unshare", "--user", "--map-root-user", "sh", "-c", limited},
       false,
       false,
       {{"error", "private network: unshare network namespace: no space left on device"},
        {"uid", "0"},
        {"bind", "address already in use"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) {
      std::cout << "skipped \"" << c.name << "\": needs root to run as another user\n";
      continue;
    }
    if (c.needsNamespaces && !namespacesAllowed) {
      std::cout << "skipped \"" << c.name << "\": this machine allows no network namespace\n";
      continue;
    }
    const std::string report = out + "/report";
    (void)removeTree(report);
    std::vector<std::string> args(c.wrapper.begin(), c.wrapper.end());
    std::string program = self;
    if (!args.empty()) {
      program = args.front();
      args.erase(args.begin());
      args.push_back(self);
    }
    args.insert(args.end(), {"--private-network", report, port});
    auto helper = startProcess(program, args);
    ASSERT_TRUE(helper.ok()) << helper.error().message();
    ASSERT_TRUE(helper->waitExit(20s));
    if (!statOk(report) && !c.wrapper.empty()) {
      std::cout << "skipped \"" << c.name << "\": " << program << " could not run the helper here\n";
      continue;
    }
    EXPECT_EQ(helper->exitStatus(), 0);
    EXPECT_EQ(readReport(report), c.want);
  }
  (void)removeTree(*dir);
}

}  // namespace
}  // namespace platform

int main(int argc, char** argv) {
  platform::selfPath = argv[0];
  if (argc == 4 && std::string(argv[1]) == "--private-network") {
    platform::privateNetworkMode(argv[2], static_cast<uint16_t>(std::stoi(argv[3])));
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
