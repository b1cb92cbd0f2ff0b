/*
 * Launches a headless Chromium through the shell and learns from files in a temporary profile
 * directory how to reach and end it. Start makes the directory, takes the process id from
 * browser.pid, then polls DevToolsActivePort until the endpoint is known. The destructor works
 * from the same directory and process id, so an attempt given up halfway is cleaned up like a
 * browser that ran.
 */
#include "browser/cdp_client/test_browser.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace cdpclient::testing {

namespace fs = std::filesystem;

namespace {

// Takes the first number of the "Uid:" line, the real user id, so "Uid: 0 0 0 0" gives true.
// Chromium refuses to run as root with its sandbox on, hence the extra flag in Start.
bool runningAsRoot() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream in(line.substr(4));
      long uid = -1;
      in >> uid;
      return uid == 0;
    }
  }
  return false;
}

}  // namespace

std::unique_ptr<TestBrowser> TestBrowser::Start(std::string* why) {
  auto b = std::make_unique<TestBrowser>(Key{});
  std::random_device rd;
  b->dir_ = (fs::temp_directory_path() / ("cdp-test-browser-" + std::to_string(rd()) + std::to_string(rd()))).string();
  std::error_code ec;
  if (!fs::create_directory(b->dir_, ec)) {
    *why = "create profile directory: " + ec.message();
    return nullptr;
  }
  std::string pidFile = b->dir_ + "/browser.pid";
  // setsid makes the browser leader of its own process group, so that the
  // destructor can end it together with its helper processes.
  std::string cmd = "setsid /usr/lib/chromium/chromium --headless=new --remote-debugging-port=0 --user-data-dir=" +
                    b->dir_ +
                    " --no-first-run --no-default-browser-check --disable-background-timer-throttling"
                    " --disable-backgrounding-occluded-windows --disable-renderer-backgrounding" +
                    std::string(runningAsRoot() ? " --no-sandbox" : "") + " about:blank >" + b->dir_ +
                    "/browser.log 2>&1 & echo $! >" + pidFile;
  // The browser runs in the background, so a zero status does not say that it came up; the polling
  // below finds that out.
  if (std::system(cmd.c_str()) != 0) {
    *why = "could not start the browser";
    return nullptr;
  }
  {
    std::ifstream in(pidFile);
    in >> b->pid_;
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(b->dir_ + "/DevToolsActivePort");
    std::string port, path;
    if (std::getline(in, port) && std::getline(in, path) && !path.empty()) {
      b->port_ = std::stoi(port);
      b->endpoint_ = "ws://127.0.0.1:" + port + path;
      return b;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *why = "the browser wrote no DevToolsActivePort within 30 s";
  // Dropping `b` here runs the destructor, which kills the slow browser and deletes its log with
  // the profile.
  return nullptr;
}

TestBrowser::~TestBrowser() {
  if (pid_ > 0) {
    std::string group = std::to_string(pid_);
    std::system(("kill -KILL -" + group + " 2>/dev/null").c_str());
    // Wait for the leader to be gone before its profile is removed.
    for (int i = 0; i < 100; ++i) {
      // Signal 0 only tests whether the process exists. The pauses add up to at most 2 s (100
      // times 20 ms).
      if (std::system(("kill -0 " + group + " 2>/dev/null").c_str()) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string TestBrowser::pageEndpoint(const std::string& targetId) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/" + targetId;
}

}  // namespace cdpclient::testing
