#include "browser/cdp_client/connection.h"

#include <algorithm>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/sync/signal.h"
#include "platform/thread.h"

namespace cdpclient {

namespace json = boost::json;

// ---- subscriptions ----

struct Subscription::State final : core::Waitable {
  explicit State(core::ScopePtr s) : scope(std::move(s)) {}

  const core::ScopePtr scope;
  mutable std::mutex mu;
  std::deque<Event> events;
  core::Error closed;  // the connection's closing error once it closed

  // An ended scope also counts as ready, so a waiter wakes to collect the error. `mu` is released
  // before the scope is asked, so the two are never locked together here.
  bool ready() const override {
    {
      std::lock_guard lock(mu);
      if (!events.empty() || closed) return true;
    }
    return scope->ready();
  }
  // Time alone can make this ready only through the scope; events and closing announce themselves
  // through wakeWatchers.
  std::optional<core::Clock::time_point> readyAt() const override { return scope->readyAt(); }

  // Watchers are woken after the lock is released, as a woken consumer takes `mu` straight away.
  // An event that comes after the end is dropped.
  void push(Event e) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      events.push_back(std::move(e));
    }
    wakeWatchers();
  }
  // The first reason stays. Queued events are left in place, so receive() still hands them out
  // before it reports `closed`.
  void end(const core::Error& why) {
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = why;
    }
    wakeWatchers();
  }
  void poke() const { wakeWatchers(); }
};

Subscription::Subscription(std::shared_ptr<State> state, core::ScopePtr scope)
    : state_(std::move(state)), scope_(std::move(scope)) {
  // The scope's end must wake whoever waits on this subscription's
  // readiness. The plain pointer is safe: the destructor unwatches first.
  State* s = state_.get();
  scopeWatch_ = scope_->watch([s] { s->poke(); });
}

Subscription::~Subscription() { scope_->unwatch(scopeWatch_); }

const core::Waitable& Subscription::readiness() const { return *state_; }

core::Result<Event> Subscription::receive() {
  // Waking up only means that something may have changed, so each round checks again, in a fixed
  // order: scope error, queued event, closing error. That order lets an ended scope win over
  // queued events, and queued events win over a closed connection.
  for (;;) {
    if (core::Error e = scope_->err(); e) {
      std::lock_guard lock(state_->mu);
      state_->events.clear();
      return e;
    }
    {
      std::lock_guard lock(state_->mu);
      if (!state_->events.empty()) {
        Event e = std::move(state_->events.front());
        state_->events.pop_front();
        return e;
      }
      if (state_->closed) return state_->closed;
    }
    core::waitAny({state_.get()});
  }
}

// ---- calls ----

struct Connection::Key {};

struct Connection::Call {
  int64_t id = 0;
  std::string method;
  std::string request;  // taken by the writer
  // The stream took the start of the request from its caller; the writer
  // sends the rest.
  bool started = false;
  core::Signal done;
  // Set by whoever completes the call, before done closes.
  core::Error err;
  json::value result;

  // Takes no lock: the caller reads `err` and `result` only after it sees `done` closed, so both
  // must be in place before close().
  void complete(core::Error e, json::value r = nullptr) {
    err = std::move(e);
    result = std::move(r);
    done.close();
  }
};

namespace {

// One object serves both close() and Closing(), which lets callers recognise an explicit close
// with Error::is.
const core::Error& closingSentinel() {
  static const core::Error e = core::Error::New("connection closing");
  return e;
}

// The start of a request up to where its params go.
std::string requestHead(int64_t id, std::string_view method, std::size_t reserve) {
  // For id 7 and method Page.enable this gives {"id":7,"method":"Page.enable" with the object
  // still open; the caller adds the params, if there are any, and the closing brace. Apart from
  // the method name, the head takes at most 37 bytes: 6 and 10 of fixed text, 19 digits and 2
  // quotes.
  std::string out;
  out.reserve(48 + method.size() + reserve);
  out.append("{\"id\":").append(std::to_string(id)).append(",\"method\":");
  // Serialising the name adds the quotes and escapes whatever would break the JSON.
  out.append(json::serialize(json::string_view(method.data(), method.size())));
  return out;
}

core::Error replyError(const json::object& err) {
  // Message "Invalid parameters", code -32602 and data "x" become "Invalid parameters (code
  // -32602): x". Members that are missing or of the wrong kind are left out, and a missing or
  // empty message becomes "error reply".
  std::string text;
  if (auto* m = err.if_contains("message"); m != nullptr && m->is_string()) text = m->as_string().c_str();
  if (text.empty()) text = "error reply";
  if (auto* c = err.if_contains("code"); c != nullptr && c->is_number()) {
    text += " (code " + json::serialize(*c) + ")";
  }
  if (auto* d = err.if_contains("data"); d != nullptr && !d->is_null()) {
    std::string data = d->is_string() ? std::string(d->as_string().c_str()) : json::serialize(*d);
    if (!data.empty()) text += ": " + data;
  }
  return core::Error::New(text);
}

}  // namespace

core::Result<std::shared_ptr<Connection>> Connection::Open(std::unique_ptr<MessageStream> stream) {
  // The threads get a plain pointer to the connection. A shared one would keep the connection
  // alive from its own threads, and the destructor that stops them would never run.
  auto conn = std::make_shared<Connection>(Key{}, std::move(stream));
  // Started once the object is whole; both are joined by the destructor.
  // When one cannot start, dropping `conn` closes the stream, which ends a
  // reader already started, and joins it.
  auto reader = platform::startThread("CDP connection reader", [c = conn.get()] { c->readLoop(); });
  if (!reader.ok()) return reader.error();
  conn->reader_ = std::move(*reader);
  auto writer = platform::startThread("CDP connection writer", [c = conn.get()] { c->writeLoop(); });
  if (!writer.ok()) return writer.error();
  conn->writer_ = std::move(*writer);
  return conn;
}

Connection::Connection(Key, std::unique_ptr<MessageStream> stream) : stream_(std::move(stream)) {}

// Closing comes first because it is what gets both loops to return; joining before it could block
// forever. The joinable checks cover an Open that failed before both threads were stored. It must
// not run on either of the two threads, as a thread cannot join itself.
Connection::~Connection() {
  (void)close();
  if (reader_.joinable()) reader_.join();
  if (writer_.joinable()) writer_.join();
}

bool Connection::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

core::Error Connection::closingError() const {
  std::lock_guard lock(mu_);
  return closingErr_;
}

core::Result<json::value> Connection::call(const core::ScopePtr& scope, std::string_view method,
                                           const json::object& params) {
  auto c = std::make_shared<Call>();
  c->id = nextId();
  std::string request = requestHead(c->id, method, 0);
  request.append(",\"params\":").append(json::serialize(params)).append("}");
  return send(scope, std::move(request), c);
}

core::Result<json::value> Connection::call(const core::ScopePtr& scope, std::string_view method) {
  auto c = std::make_shared<Call>();
  c->id = nextId();
  std::string request = requestHead(c->id, method, 0);
  request.append("}");
  return send(scope, std::move(request), c);
}

core::Result<json::value> Connection::callRaw(const core::ScopePtr& scope, std::string_view method,
                                              const std::vector<std::string_view>& paramsJson) {
  std::size_t size = 0;
  for (std::string_view p : paramsJson) size += p.size();
  // The only copy of the pieces: straight into the request that is sent.
  return callWriting(scope, method, size, [&](std::string& request) {
    for (std::string_view p : paramsJson) request.append(p);
  });
}

core::Result<json::value> Connection::callWriting(const core::ScopePtr& scope, std::string_view method,
                                                  std::size_t paramsSize,
                                                  const std::function<void(std::string&)>& writeParams) {
  auto c = std::make_shared<Call>();
  c->id = nextId();
  // The extra 12 bytes leave room for the 11 still to come around the params: 10 for the "params"
  // key with its punctuation and 1 for the closing brace.
  std::string request = requestHead(c->id, method, paramsSize + 12);
  request.append(",\"params\":");
  // Runs on the caller's thread with no lock held. It must append exactly one JSON object and
  // leave the text before it alone, since nothing checks the result.
  writeParams(request);
  request.append("}");
  return send(scope, std::move(request), c);
}

core::Result<json::value> Connection::send(const core::ScopePtr& scope, std::string request,
                                           const std::shared_ptr<Call>& c) {
  c->request = std::move(request);
  bool direct = false;
  {
    std::lock_guard lock(mu_);
    if (closed_) return closingErr_;
    if (core::Error e = scope->err(); e) return e;
    // With nothing queued or being written, the caller first offers a
    // small request to the stream itself, as far as the stream takes it
    // without waiting: the writer thread's wake-up, and its start on a
    // request that is cold in its cache, are saved. The caller never waits
    // on the peer, so it still returns at once when its scope ends.
    direct = writeQueue_.empty() && !writing_ && c->request.size() <= kMaxOfferedRequest;
    waiting_.emplace(c->id, c);
    if (direct) {
      writing_ = true;
    } else {
      writeQueue_.push_back(c);
    }
  }
  if (direct) {
    core::Result<MessageStream::WriteNow> now = stream_->writeMessageIfReady(c->request);
    bool mine = false;
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (!now.ok()) {
        mine = waiting_.erase(c->id) == 1;
      } else if (*now != MessageStream::WriteNow::kWritten && !closed_) {
        // The writer sends it, or what is left of it, before anything
        // queued while it was offered.
        c->started = *now == MessageStream::WriteNow::kStarted;
        writeQueue_.push_front(c);
      }
    }
    if (mine) c->complete(now.error());
  }
  writeCv_.notify_one();

  core::waitAny({&c->done, scope.get()});
  if (c->done.isClosed()) {
    if (c->err) return c->err;
    return std::move(c->result);
  }
  {
    // If someone else took the call out of `waiting_` an instant ago, it
    // completes the call now; the scope's end still wins, as the caller
    // asked to stop waiting. A request not yet started is dropped, so the
    // writer never sends what nobody awaits; one started is finished, as
    // the stream must go on from a whole message.
    std::lock_guard lock(mu_);
    waiting_.erase(c->id);
    auto it = std::find(writeQueue_.begin(), writeQueue_.end(), c);
    if (it != writeQueue_.end() && !c->started) writeQueue_.erase(it);
  }
  return scope->err();
}

std::unique_ptr<Subscription> Connection::subscribe(const core::ScopePtr& scope, std::string method) {
  auto state = std::make_shared<Subscription::State>(scope);
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      state->end(closingErr_);
    } else {
      // The map holds only a weak reference, so destroying the Subscription is enough to
      // unsubscribe; dispatch clears the dead entry when it next meets one.
      subs_.emplace(std::move(method), state);
    }
  }
  return std::make_unique<Subscription>(std::move(state), scope);
}

const core::Error& Connection::Closing() { return closingSentinel(); }

core::Error Connection::close() { return closeWith(closingSentinel(), true); }

core::Error Connection::closeWith(const core::Error& why, bool explicitClose) {
  std::unordered_map<int64_t, std::shared_ptr<Call>> waiting;
  std::vector<std::shared_ptr<Subscription::State>> subs;
  {
    std::lock_guard lock(mu_);
    if (closed_) return closingErr_;
    closed_ = true;
    closingErr_ = why;
    waiting.swap(waiting_);
    // No caller is lost by this: a queued call that is still unanswered is in `waiting` as well
    // and is completed below.
    writeQueue_.clear();
    for (auto& [name, weak] : subs_) {
      if (auto s = weak.lock()) subs.push_back(std::move(s));
    }
    subs_.clear();
  }
  writeCv_.notify_all();
  // Wakes the reader and a writer blocked on the socket.
  stream_->close();
  for (auto& [id, c] : waiting) c->complete(why);
  for (auto& s : subs) s->end(why);
  return explicitClose ? core::Error() : why;
}

void Connection::writeLoop() {
  for (;;) {
    std::shared_ptr<Call> c;
    {
      std::unique_lock lock(mu_);
      writeCv_.wait(lock, [&] { return closed_ || (!writeQueue_.empty() && !writing_); });
      if (closed_) return;
      c = std::move(writeQueue_.front());
      writeQueue_.pop_front();
      writing_ = true;
    }
    core::Error err = c->started ? stream_->finishWrite() : stream_->writeMessage(std::move(c->request));
    bool mine = false;
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (err) mine = waiting_.erase(c->id) == 1;
    }
    if (mine) c->complete(err);
  }
}

void Connection::readLoop() {
  for (;;) {
    core::Result<std::string> message = stream_->readMessage();
    if (!message.ok()) {
      (void)closeWith(core::Error::Wrap(message.error(), "connection closing"), false);
      return;
    }
    try {
      dispatch(*message);
    } catch (const std::exception& e) {
      // Only allocation throws in there; losing one message would leave a
      // caller waiting forever, so the connection ends instead.
      (void)closeWith(core::Error::Wrap(core::Error::New(std::string("read: ") + e.what()), "connection closing"),
                      false);
      return;
    }
  }
}

void Connection::dispatch(const std::string& text) {
  boost::system::error_code ec;
  json::value parsed = json::parse(text, ec);
  // Nothing can be matched with a message that does not parse; the peer's
  // noise is not a reason to drop the connection.
  if (ec || !parsed.is_object()) return;
  json::object& msg = parsed.as_object();

  // A message with an id is a reply and never an event, even if it also carries a method.
  if (json::value* idv = msg.if_contains("id"); idv != nullptr) {
    if (!idv->is_int64() && !idv->is_uint64()) return;
    int64_t id = idv->to_number<int64_t>();
    std::shared_ptr<Call> c;
    {
      std::lock_guard lock(mu_);
      auto it = waiting_.find(id);
      if (it == waiting_.end()) return;  // unmatched, or its caller gave up
      c = std::move(it->second);
      waiting_.erase(it);
    }
    // An "error" that is not an object is ignored, and the reply then counts as a success.
    if (json::value* e = msg.if_contains("error"); e != nullptr && e->is_object()) {
      c->complete(replyError(e->as_object()));
    } else if (json::value* r = msg.if_contains("result"); r != nullptr) {
      c->complete(core::Error(), std::move(*r));
    } else {
      c->complete(core::Error());
    }
    return;
  }

  json::value* m = msg.if_contains("method");
  if (m == nullptr || !m->is_string()) return;
  std::string name(m->as_string().c_str(), m->as_string().size());
  std::vector<std::shared_ptr<Subscription::State>> targets;
  {
    std::lock_guard lock(mu_);
    auto [from, to] = subs_.equal_range(name);
    for (auto it = from; it != to;) {
      if (auto s = it->second.lock()) {
        // The strong reference keeps the queue alive once the lock is gone, even if its
        // Subscription is destroyed before the push.
        targets.push_back(std::move(s));
        ++it;
      } else {
        it = subs_.erase(it);
      }
    }
  }
  if (targets.empty()) return;
  json::object params;
  if (json::value* p = msg.if_contains("params"); p != nullptr && p->is_object()) params = std::move(p->as_object());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    bool last = i + 1 == targets.size();
    // All targets but the last get a copy and the last takes the original: three subscribers cost
    // two copies and one move.
    targets[i]->push(Event{name, last ? std::move(params) : params});
  }
}

}  // namespace cdpclient
