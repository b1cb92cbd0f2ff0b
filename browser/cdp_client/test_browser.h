// Test support only: starts a real headless browser with remote debugging on
// an ephemeral port and stops it again. Uses the shell so that it needs no
// process service of its own; the product starts the browser through
// platform/.
#pragma once

#include <memory>
#include <string>

namespace cdpclient::testing {

class TestBrowser {
 public:
  // Starts the browser and waits (up to 30 s) for its DevTools endpoint.
  // Returns null, with the reason in `why`, when it does not come up.
  static std::unique_ptr<TestBrowser> Start(std::string* why);
  struct Key {
   private:
    Key() = default;
    friend class TestBrowser;
  };
  explicit TestBrowser(Key) {}
  // Kills the browser's process group and removes its profile directory.
  ~TestBrowser();
  TestBrowser(const TestBrowser&) = delete;
  TestBrowser& operator=(const TestBrowser&) = delete;

  // ws://127.0.0.1:PORT/devtools/browser/<id>
  const std::string& browserEndpoint() const { return endpoint_; }
  // ws://127.0.0.1:PORT/devtools/page/<targetId>
  std::string pageEndpoint(const std::string& targetId) const;
  int port() const { return port_; }

 private:
  std::string dir_;
  std::string endpoint_;
  int port_ = 0;
  long pid_ = 0;
};

}  // namespace cdpclient::testing
