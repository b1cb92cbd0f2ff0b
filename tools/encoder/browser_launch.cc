#include "tools/encoder/browser_launch.h"

#include <chrono>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/browser_paths.h"
#include "platform/env.h"
#include "platform/exit.h"
#include "platform/files.h"
#include "platform/process.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProfilePrefix = "oskel_encoder_halvex_profile";
constexpr int kPortFileAttempts = 40;
constexpr auto kPortFilePause = 100ms;
// Long enough for a killed browser to be reaped, short enough that a stuck
// one cannot hold up the end of the run.
constexpr auto kReapLimit = 2s;

// Owns the profile directory made for one run and removes it, links never
// followed, when it goes.
class ProfileDir {
 public:
  explicit ProfileDir(std::string path) : path_(std::move(path)) {}
  ProfileDir(ProfileDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ProfileDir& operator=(ProfileDir&&) = delete;
  ProfileDir(const ProfileDir&) = delete;
  ~ProfileDir() { remove(); }

  const std::string& path() const { return path_; }
  void remove() {
    if (path_.empty()) return;
    // Nothing to report to: this runs on the way out, often in an exit hook.
    (void)platform::removeTree(path_);
    path_.clear();
  }

 private:
  std::string path_;
};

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

}  // namespace

struct LaunchedBrowser::State {
  State(platform::Process p, ProfileDir d) : process(std::move(p)), profile(std::move(d)) {}
  ~State() { shutdown(); }

  void shutdown() {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    (void)process.kill();
    // The directory goes only after the browser has: a live browser would
    // keep writing into it, or recreate parts of it.
    process.waitExit(kReapLimit);
    profile.remove();
  }

  std::mutex mu;
  platform::Process process;
  ProfileDir profile;
  bool done = false;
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
  return state_ ? state_->profile.path() : none;
}

void LaunchedBrowser::shutdown() {
  if (state_) state_->shutdown();
}

core::Result<LaunchedBrowser> launchPrivateHeadlessHalvex() {
  const std::string path = getHalvexExecutablePath();
  auto made = platform::makePrivateTempDir(kProfilePrefix);
  if (!made.ok()) return made.error();
  ProfileDir profile(*made);

  std::vector<std::string> args = {
      "--headless=new",
      "--remote-debugging-port=0",
      "--user-data-dir=" + profile.path(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
  };
  // The browser refuses to run as root with its sandbox on.
  if (platform::runningAsRoot()) args.push_back("--no-sandbox");

  platform::StartOptions options;
  options.nullStandardStreams = true;
  options.newProcessGroup = true;
  options.dieWithParent = true;
  auto started = platform::startProcess(path, args, options);
  if (!started.ok()) return started.error();  // `profile` removes the directory

  const std::string portFile = profile.path() + "/DevToolsActivePort";
  auto state = std::make_shared<LaunchedBrowser::State>(std::move(*started), std::move(profile));
  // A run that ends through exitProcess (status 1, a signal) skips every
  // destructor; the hook still kills the browser and removes the directory.
  platform::addExitHook([weak = std::weak_ptr<LaunchedBrowser::State>(state)](int) {
    if (auto s = weak.lock()) s->shutdown();
  });

  for (int attempt = 0; attempt < kPortFileAttempts; ++attempt) {
    std::this_thread::sleep_for(kPortFilePause);
    auto content = platform::readFile(portFile);
    if (!content.ok()) continue;
    if (auto endpoint = endpointFromPortFile(*content)) return LaunchedBrowser(std::move(state), std::move(*endpoint));
  }
  state->shutdown();
  return core::Error::New("timeout waiting for private Halvex to start");
}

}  // namespace encoder
