// A DevTools protocol connection over one message stream: numbered requests
// matched with their replies, and events handed to subscribers by name.
//
// Threads: one reader per connection takes messages off the stream and
// completes calls or queues events; one writer sends requests one at a time,
// each whole, in the order they were made. A small request made while
// nothing is queued or being written is sent by its caller as far as the
// stream takes it without waiting, and the writer sends the rest. Every
// operation is safe from any thread, including close while calls are under
// way.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "browser/cdp_client/message_stream.h"
#include "core/error/error.h"
#include "core/scope/scope.h"
#include "core/sync/waitable.h"

namespace cdpclient {

// An event as it arrived: {"method": ..., "params": {...}}.
struct Event {
  std::string method;
  boost::json::object params;
};

// Events of one name on one connection, queued without bound in arrival
// order, so a slow receiver never holds up the connection's reader.
// Only events that arrive while the subscription exists reach it. It ends
// when its scope ends (queued events are then dropped) or when the
// connection closes (queued events are still handed out first). Destroying
// it unsubscribes. One consumer thread.
class Subscription {
 public:
  struct State;
  Subscription(std::shared_ptr<State> state, core::ScopePtr scope);
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Ready while at least one event waits, and for good once the
  // subscription has ended.
  const core::Waitable& readiness() const;

  // The next event. Blocks until one arrives or the subscription ends; then
  // fails with the scope's error (at once, even with events queued) or, once
  // the queue is empty, with the connection's closing error.
  core::Result<Event> receive();

 private:
  std::shared_ptr<State> state_;
  core::ScopePtr scope_;
  uint64_t scopeWatch_ = 0;
};

class Connection {
 public:
  // Takes the stream and starts the reader and writer threads. Sends nothing.
  // Fails with platform::startThread's error when a thread cannot start;
  // the stream is then closed and nothing is left running.
  static core::Result<std::shared_ptr<Connection>> Open(std::unique_ptr<MessageStream> stream);

  struct Key;  // construction goes through Open
  Connection(Key, std::unique_ptr<MessageStream> stream);
  // Closes the connection and joins its threads.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends {"id":N,"method":method,"params":params} and waits for the reply;
  // returns its "result" (null when the reply had none). The parameterless
  // form leaves "params" out. Fails with:
  //   the scope's error, at once, when the scope ends first (whether the
  //     request was still waiting to be written, and is then dropped, or
  //     had been sent: its late reply is then dropped);
  //   the closing error when the connection is or becomes closed;
  //   "<message> (code <code>)[: <data>]" for an error reply;
  //   the stream's write error (e.g. "message too large: ...").
  core::Result<boost::json::value> call(const core::ScopePtr& scope, std::string_view method,
                                        const boost::json::object& params);
  core::Result<boost::json::value> call(const core::ScopePtr& scope, std::string_view method);
  // As call, with the params object given as JSON text in pieces that are
  // joined verbatim, unchecked: the way to pass megabytes of already
  // serialised text without escaping or parsing it again.
  core::Result<boost::json::value> callRaw(const core::ScopePtr& scope, std::string_view method,
                                           const std::vector<std::string_view>& paramsJson);
  // As callRaw, with the params object appended to the request by
  // `writeParams` (about `paramsSize` bytes, reserved beforehand): the way
  // to build a request of megabytes in one buffer, writing each byte once.
  core::Result<boost::json::value> callWriting(const core::ScopePtr& scope, std::string_view method,
                                               std::size_t paramsSize,
                                               const std::function<void(std::string&)>& writeParams);

  // Subscribes to events named `method` under `scope`. On a closed
  // connection the subscription has ended already.
  std::unique_ptr<Subscription> subscribe(const core::ScopePtr& scope, std::string method);

  // Shuts the stream at once, without a closing exchange; fails every waiting
  // call with the closing error "connection closing" and ends every
  // subscription; later calls fail at once with that error. Returns no error
  // when it was this call that closed an open connection. On a connection
  // that is closed already (by an earlier close, or by a read failure) it
  // changes nothing and returns the closing error ("connection closing", or
  // "connection closing: <read failure>").
  core::Error close();

  // The closing error of an explicit close (compare with Error::is).
  static const core::Error& Closing();

  bool closed() const;
  // The error calls fail with once the connection is closed; empty while open.
  core::Error closingError() const;

 private:
  struct Call;
  core::Result<boost::json::value> send(const core::ScopePtr& scope, std::string request,
                                        const std::shared_ptr<Call>& call);
  int64_t nextId() { return nextId_.fetch_add(1); }
  core::Error closeWith(const core::Error& why, bool explicitClose);
  void readLoop();
  void writeLoop();
  void dispatch(const std::string& text);

  const std::unique_ptr<MessageStream> stream_;
  std::atomic<int64_t> nextId_{1};

  mutable std::mutex mu_;
  std::condition_variable writeCv_;
  bool closed_ = false;
  core::Error closingErr_;
  std::deque<std::shared_ptr<Call>> writeQueue_;
  // A request is being written, by the writer or by its caller.
  bool writing_ = false;
  // The largest request a caller offers to the stream itself. A larger one
  // would rarely go out whole, and what the stream keeps of the rest would
  // be one more copy of it.
  static constexpr std::size_t kMaxOfferedRequest = 64 * 1024;
  // Calls queued or sent and not yet answered. Whoever takes a call out of
  // this map (reader with its reply, writer on a failed write, close, or the
  // caller giving up) is the one that completes it.
  std::unordered_map<int64_t, std::shared_ptr<Call>> waiting_;
  std::unordered_multimap<std::string, std::weak_ptr<Subscription::State>> subs_;

  std::thread reader_;
  std::thread writer_;
};

}  // namespace cdpclient
