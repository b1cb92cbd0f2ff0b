// Test support: a MessageStream without sockets, driven by the test. The
// test keeps the shared Pipe; the connection owns the stream.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "browser/cdp_client/message_stream.h"

namespace cdpclient::testing {

struct Pipe {
  std::mutex mu;
  std::condition_variable changed;
  std::deque<std::string> incoming;  // handed to readMessage in order
  std::vector<std::string> written;  // what writeMessage took, in order
  bool closed = false;
  bool holdWrites = false;  // writeMessage blocks while set (and open)
  int writesStarted = 0;
  core::Error writeError;  // returned by every write while set

  void deliver(std::string message) {
    {
      std::lock_guard lock(mu);
      incoming.push_back(std::move(message));
    }
    changed.notify_all();
  }
  void setHoldWrites(bool hold) {
    {
      std::lock_guard lock(mu);
      holdWrites = hold;
    }
    changed.notify_all();
  }
  // Waits until `n` writes have started.
  bool waitForWritesStarted(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return writesStarted >= n; });
  }
  std::vector<std::string> writtenMessages() {
    std::lock_guard lock(mu);
    return written;
  }
};

class ScriptedStream final : public MessageStream {
 public:
  explicit ScriptedStream(std::shared_ptr<Pipe> pipe) : pipe_(std::move(pipe)) {}

  core::Result<std::string> readMessage() override {
    std::unique_lock lock(pipe_->mu);
    pipe_->changed.wait(lock, [&] { return pipe_->closed || !pipe_->incoming.empty(); });
    if (pipe_->closed) return core::Error::New("read: stream closed");
    std::string m = std::move(pipe_->incoming.front());
    pipe_->incoming.pop_front();
    return m;
  }

  core::Error writeMessage(std::string message) override {
    std::unique_lock lock(pipe_->mu);
    ++pipe_->writesStarted;
    pipe_->changed.notify_all();
    pipe_->changed.wait(lock, [&] { return pipe_->closed || !pipe_->holdWrites; });
    if (pipe_->closed) return core::Error::New("write: stream closed");
    if (pipe_->writeError) return pipe_->writeError;
    pipe_->written.push_back(std::move(message));
    return core::Error();
  }

  void close() override {
    {
      std::lock_guard lock(pipe_->mu);
      pipe_->closed = true;
    }
    pipe_->changed.notify_all();
  }

 private:
  std::shared_ptr<Pipe> pipe_;
};

}  // namespace cdpclient::testing
