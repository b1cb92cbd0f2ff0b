// Finding the Halvex browser and starting a private headless instance of it
// that the encoder then drives over the DevTools protocol.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace encoder {

// The browser to start. Never fails and never empty: $HALVEX_PATH when it
// holds text (taken as it stands); else the first of this system's install
// locations that exists; else the first of its program names found on the
// search path; else the bare name "varkel-halvex", whose start then fails
// with a clear error.
std::string getHalvexExecutablePath();

// The same choice with the install locations and program names given, so
// that the fallbacks can be exercised where the browser is installed.
std::string findHalvexExecutable(const std::vector<std::string>& candidates,
                                 const std::vector<std::string>& searchNames);

// A running private headless browser: its DevTools endpoint, the process
// and the profile directory made for this run. shutdown() kills the
// browser's whole process group, reaps it (waiting at most 2 s), removes
// the directory of the browser's singleton socket that the profile links to
// (only one that lies directly in the temp dir, is named
// "org.chromium.Chromium.*" and belongs to this user) and then the profile
// directory; the destructor does the same, and so do an exit hook, should
// the process end through platform::exitProcess first, and a termination
// clean-up (platform::onTermination), should a signal end it. Whichever
// comes first does the work, once; a later one waits for it to finish.
// When the termination clean-up came first, shutdown() then holds its
// caller (at most 10 s) so that the process ends by the signal and not by
// an exit status of the run. Move-only; one thread at a time, except that
// the hook and the clean-up may run shutdown from any thread.
class LaunchedBrowser {
 public:
  LaunchedBrowser(LaunchedBrowser&& other) noexcept = default;
  LaunchedBrowser& operator=(LaunchedBrowser&& other) noexcept;
  LaunchedBrowser(const LaunchedBrowser&) = delete;
  LaunchedBrowser& operator=(const LaunchedBrowser&) = delete;
  ~LaunchedBrowser();

  // "ws://127.0.0.1:<port><path>", as the browser announced it.
  const std::string& endpoint() const { return endpoint_; }
  // The browser's process id, which is also its process group id.
  int64_t pid() const;
  const std::string& profileDir() const;

  // Idempotent; later calls do nothing.
  void shutdown();

 private:
  struct State;
  friend core::Result<LaunchedBrowser> launchPrivateHeadlessHalvex();
  LaunchedBrowser(std::shared_ptr<State> state, std::string endpoint);

  std::shared_ptr<State> state_;
  std::string endpoint_;
};

// Gives the process a network of its own (platform::enterPrivateNetwork)
// when it is going to launch its private browser, that is when
// OSKEL_BROWSER_WS_URL is unset or empty, so that the browser's DevTools
// port exists for this process and its browser alone; an attached browser
// keeps the shared network. Where the system does not allow it, nothing
// changes. True when the private network is in place. Called once by the
// start-up function, from the main thread, before any other thread starts.
bool isolateLaunchNetwork();

// Starts getHalvexExecutablePath() headless with a fresh private profile
// directory under the temp dir and remote debugging on a port of its
// choosing, and waits (about 4 s at most) for it to announce its endpoint
// in the profile's DevToolsActivePort file. A start failure is returned as
// the start gave it; a browser that does not announce a well-formed
// endpoint in time is killed and gives "timeout waiting for private Halvex
// to start". On failure nothing is left behind: no process, no directory.
// Call from the main thread (see platform::startProcess).
core::Result<LaunchedBrowser> launchPrivateHeadlessHalvex();

}  // namespace encoder
