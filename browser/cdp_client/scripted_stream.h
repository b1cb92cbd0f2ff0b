// Test support: a MessageStream without sockets, driven by the test. The
// test keeps the shared Pipe; the connection owns the stream.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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
  // What writeMessageIfReady does while set: with kWritten it takes the
  // message as writeMessage would; with kStarted it keeps it for
  // finishWrite; with kNotNow it takes nothing. Unset: kNotNow, as a stream
  // that offers no such writes. The offers made are counted.
  std::optional<MessageStream::WriteNow> offerOutcome;
  int offers = 0;
  std::string begun;  // a message started, not yet finished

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

  core::Result<WriteNow> writeMessageIfReady(std::string& message) override {
    std::lock_guard lock(pipe_->mu);
    ++pipe_->offers;
    if (pipe_->closed) return core::Error::New("write: stream closed");
    if (pipe_->writeError) return pipe_->writeError;
    WriteNow outcome = pipe_->offerOutcome.value_or(WriteNow::kNotNow);
    if (outcome == WriteNow::kWritten) pipe_->written.push_back(message);
    if (outcome == WriteNow::kStarted) {
      // What is left of the buffer is the stream's business, as with a
      // masked WebSocket frame: nothing may send it again.
      pipe_->begun = std::move(message);
      message = "(partly sent)";
    }
    return outcome;
  }

  core::Error finishWrite() override {
    std::lock_guard lock(pipe_->mu);
    if (pipe_->closed) return core::Error::New("write: stream closed");
    pipe_->written.push_back(std::move(pipe_->begun));
    pipe_->begun.clear();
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
