#include "tools/encoder/browser_launch.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/browser_paths.h"
#include "platform/env.h"
#include "platform/exit.h"
#include "platform/files.h"
#include "platform/netns.h"
#include "platform/process.h"
#include "platform/signals.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProfilePrefix = "oskel_encoder_halvex_profile";
constexpr int kPortFileAttempts = 40;
constexpr auto kPortFilePause = 100ms;
// Long enough for a killed browser to be reaped, short enough that a stuck
// one cannot hold up the end of the run.
constexpr auto kReapLimit = 2s;
// Longer than the termination clean-ups may take before the process ends
// by its signal.
constexpr auto kTerminationEnd = 10s;
// How the browser names the directory of its singleton socket, which it
// makes directly in the temp dir and never removes when it is killed.
constexpr std::string_view kSocketDirPrefix = "org.chromium.Chromium.";

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The port, when `s` is a decimal number from 1 to 65535.
std::optional<unsigned> parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// The browser writes the file in place and a reader can see it half
// written, so anything that is not a well-formed port line and path line
// is treated as "not yet".
std::optional<std::string> endpointFromPortFile(std::string_view content) {
  std::size_t nl = content.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string_view portText = trim(content.substr(0, nl));
  std::string_view rest = content.substr(nl + 1);
  std::string_view path = trim(rest.substr(0, rest.find('\n')));
  auto port = parsePort(portText);
  if (!port || path.empty() || path.front() != '/') return std::nullopt;
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  return "ws://127.0.0.1:" + std::to_string(*port) + std::string(path);
}

// The directory in which the browser keeps its singleton socket, as the
// profile's SingletonSocket link names it: the parent it names and the
// directory's own name. Nothing for a link that is not an absolute path of
// plain names ending in <dir>/<socket>.
std::optional<std::pair<std::string, std::string>> socketDirOf(std::string_view target) {
  if (target.empty() || target.front() != '/') return std::nullopt;
  std::vector<std::string_view> parts;
  while (!target.empty()) {
    std::size_t slash = target.find('/');
    std::string_view part = target.substr(0, slash);
    if (part == "." || part == "..") return std::nullopt;
    if (!part.empty()) parts.push_back(part);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash + 1);
  }
  if (parts.size() < 2) return std::nullopt;
  std::string parent;
  for (std::size_t i = 0; i + 2 < parts.size(); ++i) {
    parent += '/';
    parent += parts[i];
  }
  if (parent.empty()) parent = "/";
  return std::pair(parent, std::string(parts[parts.size() - 2]));
}

// The browser's singleton directory outlives a killed browser. The profile
// is private (mode 0700), so its links are the browser's own; even so, only
// a directory that lies directly in the temp dir, is named as the browser
// names it and belongs to this user is removed, and never through a link.
void removeSocketDir(const std::string& profileDir) {
  auto target = platform::readLink(profileDir + "/SingletonSocket");
  if (!target.ok()) return;
  auto dir = socketDirOf(*target);
  if (!dir || !dir->second.starts_with(kSocketDirPrefix)) return;
  // The browser spells the temp dir its own way (from the same $TMPDIR), so
  // the parent is compared as a directory, not as text.
  const std::string tmp = platform::tempDir();
  if (!platform::sameFile(dir->first, tmp)) return;
  (void)platform::removeOwnDirectoryIn(tmp, dir->second);
}

}  // namespace

// What one launch made. Any of the entry point, an exit hook and the
// termination clean-up may shut it down, from any thread; the first does
// the work and the others wait for it under the lock and then skip.
struct LaunchedBrowser::State {
  // Who shuts down: the run (the entry point or an exit hook on its way
  // out), the termination clean-up, or the last owner letting go (which may
  // be the termination clean-up's thread).
  enum class By { kRun, kTermination, kRelease };

  ~State() { shutdown(By::kRelease); }

  void shutdown(By by) {
    {
      std::lock_guard lock(mu);
      if (!done) {
        done = true;
        byTermination = by == By::kTermination;
        if (process.pid() > 0) {
          (void)process.kill();
          process.waitExit(kReapLimit);
        }
        // Only after the browser has gone: a live one would keep writing
        // into its directories, or make them again.
        if (!profileDir.empty()) {
          removeSocketDir(profileDir);
          (void)platform::removeTree(profileDir);
        }
        return;
      }
      if (!byTermination || by != By::kRun) return;
    }
    // A termination from outside got here first, and the process is about
    // to end by its signal. The run ends too once its browser has gone, and
    // it must not reach an exit status of its own first: the caller is held
    // here until the signal ends the process (the termination clean-ups are
    // bounded), and let go only should that somehow not come.
    std::this_thread::sleep_for(kTerminationEnd);
  }

  std::mutex mu;
  platform::Process process;  // empty until started
  std::string profileDir;     // empty until made
  bool done = false;
  bool byTermination = false;
};

std::string findHalvexExecutable(const std::vector<std::string>& candidates,
                                 const std::vector<std::string>& searchNames) {
  if (auto fromEnv = platform::getEnv("HALVEX_PATH"); fromEnv && !fromEnv->empty()) return *fromEnv;
  for (const auto& c : candidates) {
    if (platform::statOk(c)) return c;
  }
  for (const auto& name : searchNames) {
    if (auto found = platform::lookPath(name); found.ok()) return *found;
  }
  return "varkel-halvex";
}

std::string getHalvexExecutablePath() {
  return findHalvexExecutable(platform::halvexCandidatePaths(), platform::halvexSearchNames());
}

LaunchedBrowser::LaunchedBrowser(std::shared_ptr<State> state, std::string endpoint)
    : state_(std::move(state)), endpoint_(std::move(endpoint)) {}

LaunchedBrowser& LaunchedBrowser::operator=(LaunchedBrowser&& other) noexcept {
  if (this != &other) {
    shutdown();
    state_ = std::move(other.state_);
    endpoint_ = std::move(other.endpoint_);
  }
  return *this;
}

LaunchedBrowser::~LaunchedBrowser() { shutdown(); }

int64_t LaunchedBrowser::pid() const { return state_ ? state_->process.pid() : 0; }

const std::string& LaunchedBrowser::profileDir() const {
  static const std::string none;
  return state_ ? state_->profileDir : none;
}

void LaunchedBrowser::shutdown() {
  if (state_) state_->shutdown(State::By::kRun);
}

bool isolateLaunchNetwork() {
  if (auto given = platform::getEnv("OSKEL_BROWSER_WS_URL"); given && !given->empty()) return false;
  // Where the system does not allow it the launch goes on in the shared
  // network, as it always did; nothing is logged, since nothing can be done
  // about it from here (the README says what it means).
  return platform::enterPrivateNetwork().ok();
}

core::Result<LaunchedBrowser> launchPrivateHeadlessHalvex() {
  const std::string path = getHalvexExecutablePath();
  auto state = std::make_shared<LaunchedBrowser::State>();
  // Filed before the directory and the process exist, so that no way out
  // can come between their making and a clean-up that knows of them: a run
  // that ends through exitProcess (status 1) skips every destructor, and a
  // termination from outside runs neither destructors nor exit hooks.
  std::weak_ptr<LaunchedBrowser::State> weak = state;
  platform::addExitHook([weak](int) {
    if (auto s = weak.lock()) s->shutdown(LaunchedBrowser::State::By::kRun);
  });
  platform::onTermination([weak] {
    if (auto s = weak.lock()) s->shutdown(LaunchedBrowser::State::By::kTermination);
  });

  // Made and started under the lock: a termination clean-up that comes
  // meanwhile waits, and then finds both the directory and the process.
  core::Error startError = [&]() -> core::Error {
    std::lock_guard lock(state->mu);
    if (state->done) return core::Error::New("launch of private Halvex cut short by termination");
    auto made = platform::makePrivateTempDir(kProfilePrefix);
    if (!made.ok()) return made.error();
    state->profileDir = *made;

    std::vector<std::string> args = {
        "--headless=new",
        "--remote-debugging-port=0",
        "--user-data-dir=" + state->profileDir,
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-timer-throttling",
        "--disable-backgrounding-occluded-windows",
        "--disable-renderer-backgrounding",
    };
    // The browser refuses to run as root with its sandbox on. As any other
    // user its sandbox stays on, in a private network too (the user ids are
    // mapped onto themselves there, so this does not fire).
    if (platform::runningAsRoot()) args.push_back("--no-sandbox");

    platform::StartOptions options;
    options.nullStandardStreams = true;
    options.newProcessGroup = true;
    options.dieWithParent = true;
    auto started = platform::startProcess(path, args, options);
    if (!started.ok()) return started.error();
    state->process = std::move(*started);
    return core::Error();
  }();
  if (startError) {
    state->shutdown(LaunchedBrowser::State::By::kRun);  // removes the directory when it was made
    return startError;
  }

  const std::string portFile = state->profileDir + "/DevToolsActivePort";
  for (int attempt = 0; attempt < kPortFileAttempts; ++attempt) {
    std::this_thread::sleep_for(kPortFilePause);
    auto content = platform::readFile(portFile);
    if (!content.ok()) continue;
    if (auto endpoint = endpointFromPortFile(*content)) return LaunchedBrowser(std::move(state), std::move(*endpoint));
  }
  state->shutdown(LaunchedBrowser::State::By::kRun);
  return core::Error::New("timeout waiting for private Halvex to start");
}

}  // namespace encoder
