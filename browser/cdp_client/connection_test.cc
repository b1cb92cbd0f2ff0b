#include "browser/cdp_client/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include <boost/json.hpp>

#include "browser/cdp_client/client.h"
#include "browser/cdp_client/fake_cdp_server.h"
#include "browser/cdp_client/scripted_stream.h"
#include "browser/cdp_client/websocket.h"
#include "platform/thread.h"

namespace cdpclient {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeCdpServer;
using testing::FakeReply;
using testing::FakeRequest;

// Long enough not to end during a passing test, yet it turns a call that would hang into an error.
core::ScopePtr testScope() { return core::Scope::WithTimeout(core::Scope::Background(), 20s); }

// Returns null after recording a failure, because ASSERT macros cannot be used in a function that
// returns a value. Callers therefore check for null with their own ASSERT_NE.
std::shared_ptr<Connection> connectTo(const std::string& endpoint, WebSocketOptions options = {.compression = true}) {
  auto ws = dialWebSocket(testScope(), endpoint, options);
  EXPECT_TRUE(ws.ok()) << ws.error().message();
  if (!ws.ok()) return nullptr;
  auto conn = Connection::Open(std::move(*ws));
  EXPECT_TRUE(conn.ok()) << conn.error().message();
  return conn.ok() ? *conn : nullptr;
}

// ---- requests as they go out ----

TEST(ConnectionRequests, AreWrittenExactly) {
  // All cases share one connection and each sends exactly one request, so the case number is also
  // the expected id. A case that sent two requests, or none, would fail the count check below.
  FakeCdpServer server;
  auto conn = connectTo(server.browserEndpoint());
  ASSERT_NE(conn, nullptr);
  Client client(conn);
  auto scope = testScope();
  // Already JSON, quotes included, because the value of an argument goes into the request as it
  // stands. At over 100,000 bytes it also covers large params.
  std::string bigValue = "\"data:image/png;base64," + std::string(100000, 'Q') + "\"";

  struct Case {
    const char* name;
    std::function<core::Error()> run;
    std::string want;  // the request text after {"id":N,
  };
  const Case cases[] = {
      {"generic call without params", [&] { return conn->call(scope, "Page.enable").error(); },
       R"("method":"Page.enable"})"},
      {"generic call with params", [&] { return conn->call(scope, "X.y", json::object{{"b", 1}, {"a", "q\"uote"}}).error(); },
       R"("method":"X.y","params":{"b":1,"a":"q\"uote"}})"},
      {"Target.activateTarget", [&] { return client.target.activateTarget(scope, "T1"); },
       R"("method":"Target.activateTarget","params":{"targetId":"T1"}})"},
      {"Target.closeTarget", [&] { return client.target.closeTarget(scope, "T2"); },
       R"("method":"Target.closeTarget","params":{"targetId":"T2"}})"},
      {"Runtime.enable", [&] { return client.runtime.enable(scope); }, R"("method":"Runtime.enable"})"},
      {"Runtime.addBinding", [&] { return client.runtime.addBinding(scope, "frameDone"); },
       R"("method":"Runtime.addBinding","params":{"name":"frameDone"}})"},
      {"Runtime.evaluate sends returnByValue even when false",
       [&] { return client.runtime.evaluate(scope, {.expression = "1+1"}).error(); },
       R"("method":"Runtime.evaluate","params":{"expression":"1+1","returnByValue":false}})"},
      {"Runtime.releaseObject", [&] { return client.runtime.releaseObject(scope, "obj-1"); },
       R"("method":"Runtime.releaseObject","params":{"objectId":"obj-1"}})"},
      {"Runtime.callFunctionOn splices the value verbatim",
       [&] {
         // The two kinds of text are treated differently: the function source is a plain string
         // and gets escaped, while the value is JSON and is copied as it is. `returnByValue` and
         // `awaitPromise` are not set here and must be missing from the request.
         return client.runtime
             .callFunctionOn(scope, {.functionDeclaration = "function(u){\n\"go\"}", .objectId = "o-9",
                                     .arguments = {{.value = bigValue}}})
             .error();
       },
       R"("method":"Runtime.callFunctionOn","params":{"functionDeclaration":"function(u){\n\"go\"}","objectId":"o-9","arguments":[{"value":)" +
           bigValue + "}]}}"},
      {"Runtime.callFunctionOn with several arguments and options",
       [&] {
         // Here `returnByValue` is set to false and must be sent, unlike in the case above where
         // it was left unset. The arguments mix values with an object reference and must keep
         // their order.
         return client.runtime
             .callFunctionOn(scope, {.functionDeclaration = "f", .objectId = "o",
                                     .arguments = {{.value = "1"}, {.objectId = "ref"}, {.value = "[true]"}},
                                     .returnByValue = false, .awaitPromise = true})
             .error();
       },
       R"("method":"Runtime.callFunctionOn","params":{"functionDeclaration":"f","objectId":"o","arguments":[{"value":1},{"objectId":"ref"},{"value":[true]}],"returnByValue":false,"awaitPromise":true}})"},
  };
  // Both operations decode a remote object from the reply and fail without one, so these two
  // methods need handlers. The other cases get by with the server's default reply.
  server.handle("Runtime.callFunctionOn", [](const FakeRequest&) {
    return FakeReply::Result({{"result", json::object{{"type", "undefined"}}}});
  });
  server.handle("Runtime.evaluate", [](const FakeRequest&) {
    return FakeReply::Result({{"result", json::object{{"type", "number"}, {"value", 2}}}});
  });
  int64_t id = 0;
  for (const Case& c : cases) {
    // The error() of a call that succeeded is an empty error, so every case can report through the
    // same type.
    core::Error err = c.run();
    ASSERT_TRUE(err.ok()) << c.name << ": " << err.message();
    auto reqs = server.requests();
    ++id;
    ASSERT_EQ(reqs.size(), static_cast<std::size_t>(id)) << c.name;
    // For the third case the whole text must be {"id":3, followed by its `want`, compared byte for
    // byte, so the order of the members counts as well.
    EXPECT_EQ(reqs.back().text, "{\"id\":" + std::to_string(id) + "," + c.want) << c.name;
  }
}

// The counter belongs to the connection and not to the process: two connections with two calls
// each give the ids 1, 2, 1, 2. The paths show which connection each request came through.
TEST(ConnectionRequests, NumberEachConnectionFromOne) {
  FakeCdpServer server;
  for (int round = 0; round < 2; ++round) {
    auto conn = connectTo(server.pageEndpoint("P" + std::to_string(round)));
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(conn->call(testScope(), "A.a").ok());
    ASSERT_TRUE(conn->call(testScope(), "A.b").ok());
  }
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  int64_t want[] = {1, 2, 1, 2};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(reqs[i].id, want[i]);
  EXPECT_EQ(reqs[0].path, "/devtools/page/P0");
  EXPECT_EQ(reqs[2].path, "/devtools/page/P1");
}

// ---- replies ----

TEST(ConnectionReplies, DecodeEvaluateResults) {
  // A script that throws is still a successful call: the exception arrives as data in the result,
  // and r.ok() holds.
  FakeCdpServer server;
  auto conn = connectTo(server.browserEndpoint());
  ASSERT_NE(conn, nullptr);
  Client client(conn);
  server.handle("Runtime.evaluate", [](const FakeRequest&) {
    return FakeReply::Result(
        {{"result", json::object{{"type", "object"}, {"subtype", "error"}, {"objectId", "42"}, {"description", "Error: x"}}},
         {"exceptionDetails",
          json::object{{"text", "Uncaught"}, {"exception", json::object{{"type", "string"}, {"value", "boom"}}}}}});
  });
  auto r = client.runtime.evaluate(testScope(), {.expression = "throw 1", .returnByValue = true});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->result.type, "object");
  EXPECT_EQ(r->result.subtype, "error");
  EXPECT_EQ(r->result.objectId, "42");
  EXPECT_EQ(r->result.description, "Error: x");
  // The reply carries no value for the object, and the field must stay empty even though the call
  // asked for one.
  EXPECT_FALSE(r->result.value.has_value());
  ASSERT_TRUE(r->exceptionDetails.has_value());
  EXPECT_EQ(r->exceptionDetails->text, "Uncaught");
  ASSERT_TRUE(r->exceptionDetails->exception.has_value());
  EXPECT_EQ(r->exceptionDetails->exception->value, json::value("boom"));
}

// Covers two sources of failure: error replies, whose text is put together by the connection, and
// results that arrive well but cannot be decoded. The typed operation puts its method name in
// front of both. Code -32000 with "Cannot find context" thus becomes "Runtime.evaluate: Cannot
// find context (code -32000)".
TEST(ConnectionReplies, FailCallsWithWhatWentWrong) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string wantEvaluate;  // the typed operation's error
  };
  const Case cases[] = {
      {"error reply", FakeReply::Error(-32000, "Cannot find context"),
       "Runtime.evaluate: Cannot find context (code -32000)"},
      {"error reply with data", FakeReply::Error(-32602, "Invalid parameters", "expression: string value expected"),
       "Runtime.evaluate: Invalid parameters (code -32602): expression: string value expected"},
      {"result without result", FakeReply::Result({{"other", 1}}), "Runtime.evaluate: decode result: no result"},
      {"remote object without type", FakeReply::Result({{"result", json::object{{"value", 1}}}}),
       "Runtime.evaluate: decode result: remote object without type"},
      {"type of the wrong kind", FakeReply::Result({{"result", json::object{{"type", 7}}}}),
       "Runtime.evaluate: decode result: type is not a string"},
  };
  FakeCdpServer server;
  auto conn = connectTo(server.browserEndpoint());
  ASSERT_NE(conn, nullptr);
  Client client(conn);
  for (const Case& c : cases) {
    // Each round replaces the handler. It refers to the case instead of copying it, which works
    // because `cases` is declared before the server and so outlives it.
    server.handle("Runtime.evaluate", [&](const FakeRequest&) { return c.reply; });
    auto r = client.runtime.evaluate(testScope(), {.expression = "1"});
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.wantEvaluate) << c.name;
  }
  // The generic call passes an error reply on without naming the method.
  server.handle("X.y", [](const FakeRequest&) { return FakeReply::Error(-1, "no"); });
  EXPECT_EQ(conn->call(testScope(), "X.y").error().message(), "no (code -1)");
}

// Replies come back in the opposite order to the requests, so a connection that paired them by
// arrival would hand "second" to the first caller.
TEST(ConnectionReplies, AreMatchedByIdInAnyOrder) {
  FakeCdpServer server;
  // The first request is answered last.
  server.handle("Runtime.evaluate", [](const FakeRequest& r) {
    std::string expr(r.params.at("expression").as_string());
    auto reply = FakeReply::Result({{"result", json::object{{"type", "string"}, {"value", expr}}}});
    return expr == "first" ? std::move(reply).after(300ms) : reply;
  });
  auto conn = connectTo(server.browserEndpoint());
  ASSERT_NE(conn, nullptr);
  Client client(conn);
  auto first = std::async(std::launch::async, [&] { return client.runtime.evaluate(testScope(), {.expression = "first"}); });
  // Makes certain that the delayed request goes out first; otherwise the two calls could swap
  // places and the test would prove nothing.
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  auto second = client.runtime.evaluate(testScope(), {.expression = "second"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->result.value, json::value("second"));
  // The second call has to finish within the 300 ms delay of the first reply for this to hold.
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first reply is still due";
  auto r1 = first.get();
  ASSERT_TRUE(r1.ok());
  EXPECT_EQ(r1->result.value, json::value("first"));
}

// Sends four messages that must be ignored, followed by the real reply. They are an unknown id,
// text that is not JSON, JSON that is not an object, and the right id as a string. The reader
// handles messages in order, so when the call returns it has already been through all four.
TEST(ConnectionReplies, DropUnmatchedAndUnreadableMessages) {
  FakeCdpServer server;
  server.handle("A.a", [](const FakeRequest&) { return FakeReply::None(); });
  auto conn = connectTo(server.browserEndpoint());
  ASSERT_NE(conn, nullptr);
  auto call = std::async(std::launch::async, [&] { return conn->call(testScope(), "A.a"); });
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  server.send("", R"({"id":999,"result":{"wrong":true}})");
  server.send("", "not json at all");
  server.send("", R"([1,2,3])");
  server.send("", R"({"id":"1","result":{"wrong":"id as text"}})");
  // The call is the first on its connection, hence id 1.
  server.send("", R"({"id":1,"result":{"right":true}})");
  auto r = call.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->as_object().at("right"), json::value(true));
  EXPECT_FALSE(conn->closed());
}

// ---- scopes, closing and failures ----

TEST(ConnectionCalls, ReturnAtOnceWhenTheirScopeEnds) {
  // The server never answers this method, so only the end of the scope can bring the call back.
  FakeCdpServer server;
  server.handle("Never.answered", [](const FakeRequest&) { return FakeReply::None(); });
  auto conn = connectTo(server.browserEndpoint());
  ASSERT_NE(conn, nullptr);
  struct Case {
    const char* name;
    bool cancel;
  };
  for (Case c : {Case{"cancelled", true}, Case{"deadline", false}}) {
    // The cancelled case gets a 20 s limit so that its deadline cannot come before the cancel at
    // 150 ms; the other case runs into a deadline of 150 ms.
    auto scope = core::Scope::WithTimeout(core::Scope::Background(), c.cancel ? 20s : 150ms);
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([scope] {
        std::this_thread::sleep_for(150ms);
        scope->cancel();
      });
    }
    auto start = core::Clock::now();
    auto r = conn->call(scope, "Never.answered");
    auto took = core::Clock::now() - start;
    // Joined before the first ASSERT, which may leave the function: destroying a thread that is
    // still joinable ends the process.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().is(c.cancel ? core::Scope::Cancelled() : core::Scope::DeadlineExceeded())) << c.name;
    EXPECT_LT(took, 1s) << c.name;
  }
  // A reply arriving after its caller gave up is dropped; the connection
  // goes on.
  server.send("", R"({"id":1,"result":{}})");
  EXPECT_TRUE(conn->call(testScope(), "Other.call").ok());
  // And an ended scope fails a call before anything is sent.
  auto ended = core::Scope::WithCancel(nullptr);
  ended->cancel();
  std::size_t sent = server.requests().size();
  // send() checks the scope before it queues anything, so the number of requests the server has
  // seen must not change.
  EXPECT_TRUE(conn->call(ended, "Not.sent").error().is(core::Scope::Cancelled()));
  EXPECT_EQ(server.requests().size(), sent);
}

// Closes an open connection under three waiting calls and one subscription, then checks that every
// later use fails with the same error.
TEST(ConnectionClose, FailsWaitingAndLaterCallsAndEndsSubscriptions) {
  FakeCdpServer server;
  server.handle("Slow.call", [](const FakeRequest&) { return FakeReply::None(); });
  auto conn = connectTo(server.browserEndpoint());
  ASSERT_NE(conn, nullptr);
  auto sub = conn->subscribe(testScope(), "Some.event");
  std::vector<std::future<core::Result<json::value>>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] { return conn->call(testScope(), "Slow.call"); }));
  }
  // Close only once all three requests have reached the server, so that it meets calls already
  // sent and not ones still being set up.
  ASSERT_TRUE(server.waitForRequests(3, 5s));

  EXPECT_TRUE(conn->close().ok()) << "the first close closed an open connection";
  for (auto& w : waiting) {
    ASSERT_EQ(w.wait_for(2s), std::future_status::ready);
    auto r = w.get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is(Connection::Closing()));
    EXPECT_EQ(r.error().message(), "connection closing");
  }
  EXPECT_TRUE(conn->closed());
  auto start = core::Clock::now();
  EXPECT_TRUE(conn->call(testScope(), "After.close").error().is(Connection::Closing()));
  // On a closed connection the call returns from send() without waiting, far below the 20 s of its
  // scope.
  EXPECT_LT(core::Clock::now() - start, 100ms);
  EXPECT_TRUE(sub->receive().error().is(Connection::Closing()));
  // The new subscription has ended from the start, so receive() returns the error instead of
  // blocking.
  EXPECT_TRUE(conn->subscribe(testScope(), "Later.event")->receive().error().is(Connection::Closing()));
  EXPECT_EQ(conn->close(), Connection::Closing()) << "a second close returns the closing error";
  EXPECT_EQ(conn->closingError(), Connection::Closing()) << "and changes nothing";
}

// Here the connection ends by itself: the reader's failed read closes it, and the error names that
// failure after "connection closing: ". Every later operation must return this same error and not
// the plain one of an explicit close.
TEST(ConnectionClose, ADroppedConnectionClosesWithTheReadFailure) {
  FakeCdpServer server;
  server.handle("Slow.call", [](const FakeRequest&) { return FakeReply::None(); });
  auto conn = connectTo(server.browserEndpoint());
  ASSERT_NE(conn, nullptr);
  auto sub = conn->subscribe(testScope(), "Some.event");
  auto waiting = std::async(std::launch::async, [&] { return conn->call(testScope(), "Slow.call"); });
  ASSERT_TRUE(server.waitForRequests(1, 5s));
  server.dropConnections();

  auto r = waiting.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("connection closing: read: ")) << r.error().message();
  EXPECT_FALSE(r.error().cause().ok()) << "the read failure is the cause";
  // Already set at this point, because the closing error is stored before any waiting call is
  // completed.
  core::Error closing = conn->closingError();
  EXPECT_EQ(r.error(), closing);
  EXPECT_EQ(conn->call(testScope(), "After.drop").error(), closing);
  EXPECT_EQ(sub->receive().error(), closing);
  // Returns the error even though this is the first explicit close, because the connection had
  // already closed.
  EXPECT_EQ(conn->close(), closing) << "close reports how the connection ended";
  EXPECT_EQ(conn->close(), closing);
}

TEST(ConnectionClose, RacesWithCallsWithoutHangingOrCrashing) {
  // Every call ends with its own reply or with the closing error, soon
  // after the close; none succeeds once its thread has seen the close.
  constexpr auto kBound = 2s;
  // A race shows up only now and then, hence many rounds, with the close coming 0 to 4 ms after
  // the callers start.
  for (int round = 0; round < 20; ++round) {
    FakeCdpServer server;
    server.handle("Busy.call", [](const FakeRequest& r) { return FakeReply::Result({{"n", r.params.at("n")}}); });
    auto conn = connectTo(server.browserEndpoint());
    ASSERT_NE(conn, nullptr);
    std::atomic<int64_t> closedAt{0};  // steady-clock ticks; 0 while open
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        bool sawClose = false;
        for (int i = 0; i < 20; ++i) {
          // Unique across threads, since `i` stays below 20: thread 2 at its sixth call sends 205.
          // The server echoes the number, so a reply given to the wrong call is noticed.
          int n = t * 100 + i;
          auto r = conn->call(core::Scope::WithTimeout(core::Scope::Background(), 10s), "Busy.call",
                              json::object{{"n", n}});
          // Taken right after the call returns, before any checks, so that it measures the call
          // alone.
          auto ended = core::Clock::now().time_since_epoch().count();
          if (r.ok()) {
            EXPECT_FALSE(sawClose) << "a call succeeded after the close";
            EXPECT_EQ(r->as_object().at("n"), json::value(n)) << "a reply reached the wrong call";
            continue;
          }
          sawClose = true;
          EXPECT_EQ(r.error(), Connection::Closing()) << r.error().message();
          int64_t at = closedAt.load();
          // `closedAt` is set just before close() is called, so a call that fails because of the
          // close must find it set. Zero would mean the call failed while the connection was still
          // open.
          ASSERT_NE(at, 0) << "failed before the close: " << r.error().message();
          EXPECT_LT(core::Clock::duration(ended - at), kBound) << "a call hung past the close";
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    // Must come before close(): callers can fail while close() is still running, and they read
    // this time.
    closedAt = core::Clock::now().time_since_epoch().count();
    EXPECT_TRUE(conn->close().ok());
    for (auto& t : callers) t.join();
  }
}

// ---- the writer ----

TEST(ConnectionWriter, DropsRequestsWhoseCallerGaveUp) {
  // The test and the stream share the pipe, which lets the test hold writes, deliver replies and
  // read what was written.
  auto pipe = std::make_shared<testing::Pipe>();
  pipe->holdWrites = true;
  auto conn = *Connection::Open(std::make_unique<testing::ScriptedStream>(pipe));

  // The first request is being written (the stream holds it); the second
  // waits behind it when its caller's scope ends.
  auto firstScope = core::Scope::WithCancel(nullptr);
  auto first = std::async(std::launch::async, [&] { return conn->call(firstScope, "First.call"); });
  // From here the writer is stuck inside the first write, so whatever is queued next stays queued.
  ASSERT_TRUE(pipe->waitForWritesStarted(1));
  auto secondScope = core::Scope::WithCancel(nullptr);
  auto second = std::async(std::launch::async, [&] { return conn->call(secondScope, "Second.call"); });
  // Gives the second call time to get into the queue. If it were slower it would still fail with
  // the same error, because send() checks the scope before queuing.
  std::this_thread::sleep_for(50ms);
  secondScope->cancel();
  ASSERT_EQ(second.wait_for(1s), std::future_status::ready) << "a queued call returns at once";
  EXPECT_TRUE(second.get().error().is(core::Scope::Cancelled()));

  // A caller whose request is being written returns at once too.
  firstScope->cancel();
  ASSERT_EQ(first.wait_for(1s), std::future_status::ready) << "a call being written returns at once";
  EXPECT_TRUE(first.get().error().is(core::Scope::Cancelled()));

  // The first write now completes although its caller has left. A request already handed to the
  // stream cannot be taken back, and for that reason it appears in the written messages.
  pipe->setHoldWrites(false);
  auto fourth = std::async(std::launch::async, [&] { return conn->call(testScope(), "Fourth.call"); });
  ASSERT_TRUE(pipe->waitForWritesStarted(2));
  // "Fourth.call" is the third call made and has id 3; the dropped second call used up id 2, which
  // leaves a gap in what was written. The reply can be delivered once the write has started, as
  // the call was registered before it was queued.
  pipe->deliver(R"({"id":3,"result":{}})");
  ASSERT_TRUE(fourth.get().ok());
  auto written = pipe->writtenMessages();
  ASSERT_EQ(written.size(), 2u) << "the dropped request never went out";
  EXPECT_EQ(written[0], R"({"id":1,"method":"First.call"})");
  EXPECT_EQ(written[1], R"({"id":3,"method":"Fourth.call"})");
}

TEST(ConnectionWriter, ACallerOffersItsRequestToTheStreamFirst) {
  // Whatever the stream makes of the offer, every request is written once,
  // whole and in order, and each call gets its reply.
  using WriteNow = MessageStream::WriteNow;
  for (WriteNow outcome : {WriteNow::kWritten, WriteNow::kStarted, WriteNow::kNotNow}) {
    auto pipe = std::make_shared<testing::Pipe>();
    pipe->offerOutcome = outcome;
    auto conn = *Connection::Open(std::make_unique<testing::ScriptedStream>(pipe));
    for (int id = 1; id <= 3; ++id) {
      auto reply = std::async(std::launch::async, [&] { return conn->call(testScope(), "Some.call"); });
      // The request must have gone out before the reply can come.
      for (int i = 0; i < 500 && pipe->writtenMessages().size() < static_cast<std::size_t>(id); ++i) {
        std::this_thread::sleep_for(2ms);
      }
      pipe->deliver(R"({"id":)" + std::to_string(id) + R"(,"result":{}})");
      ASSERT_TRUE(reply.get().ok()) << static_cast<int>(outcome) << ", call " << id;
    }
    auto written = pipe->writtenMessages();
    ASSERT_EQ(written.size(), 3u) << static_cast<int>(outcome);
    for (int id = 1; id <= 3; ++id) {
      EXPECT_EQ(written[id - 1], R"({"id":)" + std::to_string(id) + R"(,"method":"Some.call"})")
          << static_cast<int>(outcome);
    }
    std::lock_guard lock(pipe->mu);
    EXPECT_EQ(pipe->offers, 3) << static_cast<int>(outcome) << ": each request is offered while nothing is queued";
  }
}

TEST(ConnectionWriter, LargeRequestsAreLeftToTheWriter) {
  // What the stream kept of a large request taken in part would be one more
  // copy of it.
  auto pipe = std::make_shared<testing::Pipe>();
  pipe->offerOutcome = MessageStream::WriteNow::kWritten;
  auto conn = *Connection::Open(std::make_unique<testing::ScriptedStream>(pipe));
  const std::string params = "{\"text\":\"" + std::string(100 * 1024, 'a') + "\"}";
  auto reply = std::async(std::launch::async, [&] { return conn->callRaw(testScope(), "Large.call", {params}); });
  ASSERT_TRUE(pipe->waitForWritesStarted(1));
  pipe->deliver(R"({"id":1,"result":{}})");
  ASSERT_TRUE(reply.get().ok());
  std::lock_guard lock(pipe->mu);
  EXPECT_EQ(pipe->offers, 0);
  ASSERT_EQ(pipe->written.size(), 1u);
}

TEST(ConnectionWriter, AnOfferThatFailsFailsItsCall) {
  auto pipe = std::make_shared<testing::Pipe>();
  pipe->offerOutcome = MessageStream::WriteNow::kWritten;
  pipe->writeError = core::Error::New("message too large: frame of 2000 bytes, limit 1000");
  auto conn = *Connection::Open(std::make_unique<testing::ScriptedStream>(pipe));
  EXPECT_EQ(conn->call(testScope(), "Big.call").error(), pipe->writeError);
  EXPECT_FALSE(conn->closed());
}

TEST(ConnectionWriter, ARequestQueuedWhileAnotherIsOfferedGoesOutBehindIt) {
  // The writer is busy with a held write; a call made meanwhile queues, and
  // the next one made while that queue is not empty queues behind it rather
  // than being offered ahead of it.
  auto pipe = std::make_shared<testing::Pipe>();
  pipe->offerOutcome = MessageStream::WriteNow::kNotNow;
  pipe->holdWrites = true;
  auto conn = *Connection::Open(std::make_unique<testing::ScriptedStream>(pipe));
  auto first = std::async(std::launch::async, [&] { return conn->call(testScope(), "First.call"); });
  ASSERT_TRUE(pipe->waitForWritesStarted(1));
  auto second = std::async(std::launch::async, [&] { return conn->call(testScope(), "Second.call"); });
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(pipe->mu);
    pipe->offerOutcome = MessageStream::WriteNow::kWritten;
  }
  auto third = std::async(std::launch::async, [&] { return conn->call(testScope(), "Third.call"); });
  std::this_thread::sleep_for(20ms);
  pipe->setHoldWrites(false);
  ASSERT_TRUE(pipe->waitForWritesStarted(3));
  for (int id = 1; id <= 3; ++id) pipe->deliver(R"({"id":)" + std::to_string(id) + R"(,"result":{}})");
  ASSERT_TRUE(first.get().ok());
  ASSERT_TRUE(second.get().ok());
  ASSERT_TRUE(third.get().ok());
  auto written = pipe->writtenMessages();
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0], R"({"id":1,"method":"First.call"})");
  EXPECT_EQ(written[1], R"({"id":2,"method":"Second.call"})");
  EXPECT_EQ(written[2], R"({"id":3,"method":"Third.call"})");
}

// The writer passes the stream's error to the caller unchanged and leaves the connection open.
TEST(ConnectionWriter, AFailedWriteFailsItsCall) {
  auto pipe = std::make_shared<testing::Pipe>();
  pipe->writeError = core::Error::New("message too large: frame of 2000 bytes, limit 1000");
  auto conn = *Connection::Open(std::make_unique<testing::ScriptedStream>(pipe));
  auto r = conn->call(testScope(), "Big.call");
  EXPECT_EQ(r.error(), pipe->writeError);
  EXPECT_FALSE(conn->closed()) << "whether the stream is still usable is the stream's business";
}

TEST(ConnectionWriter, RefusedOversizedMessagesLeaveTheConnectionUsable) {
  FakeCdpServer server;
  auto conn = connectTo(server.browserEndpoint(), {.writeLimit = 4096, .compression = true});
  ASSERT_NE(conn, nullptr);
  Client client(conn);
  std::string value = "\"";
  // Random base64 text, which no compressor brings near the limit.
  std::mt19937 rng(11);
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 20000; ++i) value.push_back(kAlphabet[rng() % kAlphabet.size()]);
  value.push_back('"');
  auto r = client.runtime.callFunctionOn(testScope(), {.functionDeclaration = "f", .objectId = "o",
                                                       .arguments = {{.value = value}}});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("Runtime.callFunctionOn: message too large")) << r.error().message();
  EXPECT_TRUE(client.runtime.enable(testScope()).ok());
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "Runtime.enable");
}

// The client makes the same offer both times and only the server's answer differs. The stream, the
// request and the evaluate result must all fit that answer.
TEST(ConnectionWriter, GoesUncompressedWhenTheServerDeclines) {
  for (bool accept : {true, false}) {
    FakeCdpServer server({.compression = accept});
    auto ws = dialWebSocket(testScope(), server.browserEndpoint(), {.compression = true});
    ASSERT_TRUE(ws.ok());
    EXPECT_EQ((*ws)->compressed(), accept);
    auto conn = *Connection::Open(std::move(*ws));
    // Large enough that the frames matter; the server reads them either way.
    std::string expr = "'" + std::string(1 << 20, 'z') + "'";
    server.handle("Runtime.evaluate", [](const FakeRequest& r) {
      // Sends back the length of the expression as received: 1,048,576 letters and 2 quotes make
      // 1,048,578. A request that was cut short would give another number.
      return FakeReply::Result({{"result", json::object{{"type", "number"},
                                                        {"value", r.params.at("expression").as_string().size()}}}});
    });
    auto r = Client(conn).runtime.evaluate(testScope(), {.expression = expr});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->result.value, json::value(static_cast<int64_t>(expr.size())));
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].compressed, accept);
    auto upgrades = server.upgrades();
    ASSERT_EQ(upgrades.size(), 1u);
    EXPECT_EQ(upgrades[0].extensions, "permessage-deflate; server_no_context_takeover; client_no_context_takeover");
    EXPECT_FALSE(upgrades[0].hasOrigin);
  }
}

// ---- events ----

TEST(ConnectionEvents, ReachSubscribersInOrderWithoutHoldingUpTheReader) {
  FakeCdpServer server;
  auto conn = connectTo(server.browserEndpoint());
  ASSERT_NE(conn, nullptr);
  server.pushEvent("", "Runtime.bindingCalled", {{"seq", -1}});  // before anyone listens
  // Used as a barrier: the reply comes after the event, so when this returns the reader has dealt
  // with the event, and nobody was subscribed yet.
  ASSERT_TRUE(conn->call(testScope(), "Sync.point").ok());

  auto sub = conn->subscribe(testScope(), "Runtime.bindingCalled");
  auto other = conn->subscribe(testScope(), "Page.loadEventFired");
  EXPECT_FALSE(sub->readiness().ready());
  constexpr int kEvents = 2000;
  for (int i = 0; i < kEvents; ++i) {
    // Even numbers go to the watched name and odd ones to a name without subscribers, so 1000 of
    // the 2000 events should be queued.
    server.pushEvent("", i % 2 == 0 ? "Runtime.bindingCalled" : "Unwatched.event", {{"seq", i}});
  }
  // Nobody receives yet; replies still come through behind the events.
  ASSERT_TRUE(conn->call(testScope(), "Sync.point").ok());
  EXPECT_TRUE(sub->readiness().ready());
  EXPECT_FALSE(other->readiness().ready());
  // The first event must be 0, which also shows that the earlier event with -1 never reached this
  // subscription.
  for (int i = 0; i < kEvents; i += 2) {
    auto ev = sub->receive();
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    EXPECT_EQ(ev->method, "Runtime.bindingCalled");
    ASSERT_EQ(ev->params.at("seq"), json::value(i));
  }
  EXPECT_FALSE(sub->readiness().ready());
}

// Two subscriptions to the same name get the same three events, then end in different ways: one
// through its scope, the other through the connection.
TEST(ConnectionEvents, SubscriptionsEndWithTheirScopeOrTheConnection) {
  FakeCdpServer server;
  auto conn = connectTo(server.browserEndpoint());
  ASSERT_NE(conn, nullptr);
  auto scoped = core::Scope::WithCancel(nullptr);
  auto cancelled = conn->subscribe(scoped, "E.v");
  auto kept = conn->subscribe(testScope(), "E.v");
  for (int i = 0; i < 3; ++i) server.pushEvent("", "E.v", {{"seq", i}});
  // Makes sure that all three events sit in both queues before anything ends; otherwise the
  // difference between dropping and handing out would not be tested.
  ASSERT_TRUE(conn->call(testScope(), "Sync.point").ok());

  // Cancelled: at once, queued events dropped, ready for good.
  auto waiting = std::async(std::launch::async, [&] {
    core::waitAny({&cancelled->readiness()});
    return true;
  });
  scoped->cancel();
  // Fails although three events are queued, because receive() looks at the scope before the queue.
  EXPECT_TRUE(cancelled->receive().error().is(core::Scope::Cancelled()));
  EXPECT_TRUE(cancelled->readiness().ready());
  EXPECT_TRUE(waiting.get());

  // Connection closed: queued events first, then the closing error.
  (void)conn->close();
  for (int i = 0; i < 3; ++i) {
    auto ev = kept->receive();
    ASSERT_TRUE(ev.ok()) << i;
    EXPECT_EQ(ev->params.at("seq"), json::value(i));
  }
  EXPECT_TRUE(kept->receive().error().is(Connection::Closing()));
  EXPECT_TRUE(kept->readiness().ready());
}

// A receive() that is already blocked has to wake for each of its three causes. The 50 ms pauses
// give it time to block first; without them it might find its answer ready and never wait.
TEST(ConnectionEvents, ABlockedReceiveWakesForEventScopeAndClose) {
  FakeCdpServer server;
  auto conn = connectTo(server.browserEndpoint());
  ASSERT_NE(conn, nullptr);
  auto scope = core::Scope::WithCancel(nullptr);
  auto sub = conn->subscribe(scope, "E.v");
  auto got = std::async(std::launch::async, [&] { return sub->receive(); });
  std::this_thread::sleep_for(50ms);
  server.pushEvent("", "E.v", {{"n", 1}});
  ASSERT_EQ(got.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(got.get().ok());

  auto cancelled = std::async(std::launch::async, [&] { return sub->receive(); });
  std::this_thread::sleep_for(50ms);
  scope->cancel();
  ASSERT_EQ(cancelled.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(cancelled.get().error().is(core::Scope::Cancelled()));

  // A new subscription under another scope is needed here, since the first one ended for good with
  // its scope.
  auto sub2 = conn->subscribe(testScope(), "E.v");
  auto closed = std::async(std::launch::async, [&] { return sub2->receive(); });
  std::this_thread::sleep_for(50ms);
  (void)conn->close();
  ASSERT_EQ(closed.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(closed.get().error().is(Connection::Closing()));
}

// The second event lacks its payload and context id. Decoding it fails for that one receive()
// only, and the third event must still arrive after it.
TEST(ConnectionEvents, BindingCalledIsDecoded) {
  FakeCdpServer server;
  auto conn = connectTo(server.browserEndpoint());
  ASSERT_NE(conn, nullptr);
  auto sub = Client(conn).runtime.subscribeBindingCalled(testScope());
  server.pushEvent("", "Runtime.bindingCalled", {{"name", "frameDone"}, {"payload", "{\"n\":3}"}, {"executionContextId", 7}});
  server.pushEvent("", "Runtime.bindingCalled", {{"name", "frameDone"}});
  server.pushEvent("", "Runtime.bindingCalled", {{"name", "b"}, {"payload", ""}, {"executionContextId", 8}});
  auto first = sub->receive();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->name, "frameDone");
  EXPECT_EQ(first->payload, "{\"n\":3}");
  EXPECT_EQ(first->executionContextId, 7);
  auto broken = sub->receive();
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.error().message().starts_with("Runtime.bindingCalled: ")) << broken.error().message();
  auto third = sub->receive();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->executionContextId, 8);
}

TEST(ConnectionEvents, DestroyingASubscriptionWhileEventsArriveIsSafe) {
  // Subscriptions come and go while events stream in; one that stays sees
  // every event in order, each short-lived one sees only events of its own
  // lifetime, and the connection goes on answering.
  FakeCdpServer server;
  auto conn = connectTo(server.browserEndpoint());
  ASSERT_NE(conn, nullptr);
  // Made before the pusher starts, so it must see every event from 0 on.
  auto kept = conn->subscribe(testScope(), "E.v");
  std::atomic<int> pushed{0};
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    for (int seq = 0; !stop; ++seq) {
      server.pushEvent("", "E.v", {{"seq", seq}});
      // Holds the number of events pushed so far, which is one more than the last sequence number.
      pushed = seq + 1;
    }
  });
  // The event that an earlier subscription received had arrived before
  // this one was made, so this one must start past it.
  int64_t lastSeen = -1;
  for (int i = 0; i < 200; ++i) {
    auto sub = conn->subscribe(testScope(), "E.v");
    // Every other subscription waits for one event; the rest are destroyed straight away, possibly
    // while the reader is pushing to them.
    if (i % 2 == 0) {
      auto ev = sub->receive();
      ASSERT_TRUE(ev.ok()) << ev.error().message();
      int64_t seq = ev->params.at("seq").as_int64();
      // Must be strictly greater, as the same event must not reach two subscriptions that never
      // existed at the same time.
      EXPECT_GT(seq, lastSeen) << "an event from before the subscription";
      lastSeen = seq;
    }
  }
  stop = true;
  // After the join `pushed` no longer changes, and the call below then makes sure that the reader
  // has queued every one of those events.
  pusher.join();
  auto start = core::Clock::now();
  ASSERT_TRUE(conn->call(testScope(), "Sync.point").ok());
  EXPECT_LT(core::Clock::now() - start, 5s);
  const int total = pushed.load();
  for (int seq = 0; seq < total; ++seq) {
    auto ev = kept->receive();
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    ASSERT_EQ(ev->params.at("seq"), json::value(seq));
  }
  EXPECT_FALSE(kept->readiness().ready()) << "nothing beyond what was pushed";
}

// ---- threads ----

int runningThreads() {
  // Linux lists one directory entry per thread of the process here, so the count includes threads
  // that nobody has joined yet.
  int n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ConnectionOpen, FailsCleanlyWhenAThreadCannotStart) {
  // The reader cannot start, or the reader starts and the writer cannot.
  for (int allowed : {0, 1}) {
    auto pipe = std::make_shared<testing::Pipe>();
    // Counted before Open, so an equal count afterwards means that no thread was left behind.
    int before = runningThreads();
    platform::testonly::failThreadStartsAfter(allowed);
    auto conn = Connection::Open(std::make_unique<testing::ScriptedStream>(pipe));
    // Reset before the first ASSERT can leave the test, so that the forced failure does not
    // outlast it.
    platform::testonly::failThreadStartsAfter(-1);
    ASSERT_FALSE(conn.ok()) << allowed;
    EXPECT_EQ(conn.error().message(),
              std::string("start CDP connection ") + (allowed == 0 ? "reader" : "writer") +
                  " thread: resource temporarily unavailable");
    // Can still be read because the test holds its own reference to the pipe after the stream is
    // gone.
    EXPECT_TRUE(pipe->closed) << "the stream is closed with the connection";
    EXPECT_EQ(runningThreads(), before) << "a reader that had started is joined";
  }
}

}  // namespace
}  // namespace cdpclient
