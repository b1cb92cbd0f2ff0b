// The recording's set-up and recorder against a fake DevTools server, for
// the paths the real browser cannot be made to take.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "browser/cdp_client/fake_cdp_server.h"
#include "core/format/format.h"
#include "log/log.h"
#include "platform/thread.h"
#include "tools/encoder/png_splitter.h"
#include "tools/encoder/recorder_script.h"
#include "tools/encoder/webm_encoder.h"

namespace encoder {
namespace {

using namespace std::chrono_literals;
using cdpclient::testing::FakeCdpServer;
using cdpclient::testing::FakeReply;
using cdpclient::testing::FakeRequest;

// Collects the facade's lines while a test runs.
class CapturedLog {
 public:
  // The installed writer keeps a pointer to this object, so the object has to outlive every line
  // it is to catch. The swap returns the routes that were in force, which the destructor needs.
  CapturedLog() {
    logfacade::testonly::Routes capture;
    capture.writer = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    previous_ = logfacade::testonly::swapRoutes(capture);
  }
  // Puts the earlier routes back, so that no later line is written through a pointer to a
  // destroyed object.
  ~CapturedLog() { logfacade::testonly::swapRoutes(previous_); }

  // The messages, without the line header.
  std::vector<std::string> messages() const {
    // The writer runs on whichever thread logs, while the test reads from its own, so both sides
    // take the lock.
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      auto at = l.find("] ");
      out.push_back(at == std::string::npos ? l : l.substr(at + 2, l.size() - at - 3));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  logfacade::testonly::Routes previous_;
};

// Builds a DevTools event, which has no id because it answers no request. The payload is itself
// JSON text carried as a string member: serialize escapes its quotes, and the receiver has to
// parse twice, first the event and then the payload.
std::string bindingCall(const std::string& name, const std::string& payload) {
  return boost::json::serialize(boost::json::object{
      {"method", "Runtime.bindingCalled"},
      {"params", {{"name", name}, {"payload", payload}, {"executionContextId", 1}}}});
}

// What the page answers to a call whose function returns nothing.
FakeReply undefinedResult() { return FakeReply::Result({{"result", {{"type", "undefined"}}}}); }

// A frame record whose bytes are a minimal PNG header of the given size.
FrameRecord pngRecord(uint32_t width, uint32_t height) {
  // 24 bytes reach exactly to the end of the height: 8 of signature, 4 of chunk length, 4 of chunk
  // type, then 4 each for width and height. No pixel data follows, which is enough here because
  // the fake page decodes nothing.
  auto bytes = std::make_shared<std::vector<uint8_t>>(24);
  std::copy(kPNGSignature.begin(), kPNGSignature.end(), bytes->begin());
  const uint8_t ihdr[] = {0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  std::copy(std::begin(ihdr), std::end(ihdr), bytes->begin() + 8);
  // PNG stores its numbers with the highest byte first, so the shifts run 24, 16, 8, 0. A width of
  // 640 (0x280) becomes 00 00 02 80 at offsets 16 to 19, and the height fills 20 to 23 in the same
  // way.
  for (int i = 0; i < 4; ++i) {
    (*bytes)[16 + i] = static_cast<uint8_t>(width >> (24 - 8 * i));
    (*bytes)[20 + i] = static_cast<uint8_t>(height >> (24 - 8 * i));
  }
  FrameRecord r;
  // The span only views the vector. The shared storage beside it keeps the bytes alive after this
  // function returns, for as long as some copy of the record exists.
  r.data.bytes = std::span<const uint8_t>(bytes->data(), bytes->size());
  r.data.storage = bytes;
  r.metadata.deviceWidth = width;
  r.metadata.deviceHeight = height;
  return r;
}

// Each test gets its own fake server, with a browser connection already open and a page that
// accepts every call. Tests replace single handlers to make one step fail, and send binding events
// themselves to play the page's media recorder.
class RecordingFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(initRecorderScriptTemplate().ok());
    // Only the waits of the ending are shortened. The limits for set-up, script start and frame
    // calls keep their long defaults, so a slow machine does not fail a test that is about
    // something else.
    RecorderLimits fast;
    fast.finalChunks = 500ms;
    fast.stopCall = 500ms;
    fast.release = 500ms;
    fast.closeTab = 500ms;
    setRecorderLimitsForTesting(fast);
    // The recorder needs an object id from the script's evaluation, as its later calls on the
    // controller name that id.
    server_.handle("Runtime.evaluate", [](const FakeRequest&) {
      return FakeReply::Result({{"result", {{"type", "object"}, {"objectId", "controller-1"}}}});
    });
    // This one handler answers both the frame calls and the stop call, which use the same method.
    // A test that treats them differently has to look at the arguments.
    server_.handle("Runtime.callFunctionOn", [](const FakeRequest&) { return undefinedResult(); });
    runScope_ = core::Scope::WithCancel(nullptr);
    auto b = cdpclient::NewHolder(runScope_, server_.browserEndpoint());
    ASSERT_TRUE(b.ok()) << b.error().message();
    browser_ = *b;
    frames_ = std::make_shared<PageFrameQueue>(10);
  }

  // The order matters: closing the queue lets the recorder loop end, and the recorder still needs
  // the browser's connection to close its tab, so that connection is closed only after the wait.
  // Tests that have closed the queue themselves close it a second time here.
  void TearDown() override {
    // A recorder still running would write its lines into the next test's
    // log and make its calls against a server that is gone.
    frames_->close();
    // An expectation and not an assertion, so that the clean-up below still runs and the default
    // limits are restored for the next test.
    EXPECT_TRUE(waitForRecorderEnd()) << "the recorder never closed the tab's connection";
    cdpclient::Holder::Close(browser_);
    runScope_->cancel();
    setRecorderLimitsForTesting(RecorderLimits{});
  }

  core::Result<std::shared_ptr<ChunkQueue>> encode() {
    return EncodeWebM(runScope_, browser_, server_.browserEndpoint(), frames_);
  }

  // The methods of the recorded requests, each with "browser" or "page" for
  // the connection it came on.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      // The connection is part of what is checked: closing the tab, for instance, must be asked of
      // the browser's connection, not of the tab's own.
      out.push_back((r.path == server_.browserPath() ? "browser " : "page ") + r.method);
    }
    return out;
  }

  // Every chunk until the queue is closed; fails the test on a hang.
  std::vector<std::string> drain(ChunkQueue& chunks) {
    std::vector<std::string> got;
    // One deadline covers the whole drain, not each chunk, so a slow trickle of chunks cannot
    // stretch it beyond 20 s.
    auto giveUp = core::Scope::WithTimeout(nullptr, 20s);
    for (;;) {
      std::string c;
      auto st = chunks.receive(c, giveUp.get());
      if (st == core::RecvStatus::Item) {
        got.push_back(c);
        continue;
      }
      // A deadline that runs out is recorded as a failure here, but the chunks received so far are
      // still returned, so the caller's comparison shows how far the output came.
      EXPECT_EQ(st, core::RecvStatus::Closed) << "chunk queue never closed";
      return got;
    }
  }

  // Waits until `method` has been received `n` times.
  bool waitForCall(const std::string& method, std::size_t n = 1) {
    // Polls for about 4 s. The count covers all requests since the server started, so a test that
    // records several times on one server has to raise `n` with each round.
    for (int i = 0; i < 400; ++i) {
      std::size_t seen = 0;
      for (const auto& r : server_.requests()) seen += r.method == method;
      if (seen >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Waits until the tab's connection is closed, the recorder's last step
  // that reaches the browser; true at once when no recorder ran.
  bool waitForRecorderEnd() {
    // Polls for about 10 s, well above the 2 s that the four shortened limits add up to. The one
    // connection allowed to remain is the browser's. Before the tab is connected the condition
    // holds as well, so the wait means something only after the set-up has returned.
    for (int i = 0; i < 1000; ++i) {
      if (server_.openConnections() <= 1) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The recorder's request to stop the page: the call without arguments.
  static bool isStopCall(const FakeRequest& r) {
    return r.method == "Runtime.callFunctionOn" && !r.params.contains("arguments");
  }
  // waitForCall cannot be used for this, because a frame call has the same method and would
  // satisfy it.
  bool waitForStopCall() {
    for (int i = 0; i < 400; ++i) {
      auto seen = server_.requests();
      if (std::any_of(seen.begin(), seen.end(), isStopCall)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string pagePath() const { return "/devtools/page/FAKETARGET1"; }

  // Members are destroyed in reverse order of declaration, so with the server first it outlives
  // the scope and the browser's holder.
  FakeCdpServer server_;
  core::ScopePtr runScope_;
  std::shared_ptr<cdpclient::Holder> browser_;
  std::shared_ptr<PageFrameQueue> frames_;
};

TEST_F(RecordingFaultTest, AFailedSetUpStepClosesWhatTheEarlierStepsOpened) {
  struct Case {
    std::string failing;
    std::string error;
    std::vector<std::string> calls;
  };
  // The lists are compared whole, so an extra call fails as much as a missing one. When creating
  // the tab fails there is no tab to close, hence no closeTarget in the first case.
  const std::vector<Case> cases = {
      {"Target.createTarget", "create hidden tab: no tab (code -32000)", {"browser Target.createTarget"}},
      {"Runtime.enable",
       "enable Runtime on hidden tab: Runtime.enable: no runtime (code -32000)",
       {"browser Target.createTarget", "browser Target.activateTarget", "page Runtime.enable",
        "browser Target.closeTarget"}},
      {"Runtime.addBinding",
       "add runtime binding: Runtime.addBinding: no binding (code -32000)",
       {"browser Target.createTarget", "browser Target.activateTarget", "page Runtime.enable",
        "page Runtime.addBinding", "browser Target.closeTarget"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    // A server for each case keeps the request list and the closed connections of one case out of
    // the next. The queue can be shared, since in none of the cases does a recorder start to read
    // it.
    FakeCdpServer server;
    std::string message = c.failing == "Target.createTarget" ? "no tab"
                          : c.failing == "Runtime.enable"    ? "no runtime"
                                                             : "no binding";
    server.handle(c.failing, [message](const FakeRequest&) { return FakeReply::Error(-32000, message); });
    // The handler takes a snapshot of the closed connections at the moment the tab is asked to
    // close. Looking after EncodeWebM has returned would show both as closed and say nothing about
    // their order.
    std::vector<std::string> closedBeforeTabClose;
    bool tabClosed = false;
    server.handle("Target.closeTarget", [&](const FakeRequest&) {
      closedBeforeTabClose = server.closedByPeer();
      tabClosed = true;
      return FakeReply::Result();
    });
    auto scope = core::Scope::WithCancel(nullptr);
    auto browser = cdpclient::NewHolder(scope, server.browserEndpoint());
    ASSERT_TRUE(browser.ok());
    auto got = EncodeWebM(scope, *browser, server.browserEndpoint(), frames_);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
    std::vector<std::string> seen;
    for (const auto& r : server.requests()) {
      seen.push_back((r.path == server.browserPath() ? "browser " : "page ") + r.method);
    }
    EXPECT_EQ(seen, c.calls);
    // A failed set-up closes the connection first and the tab second, the reverse of the order at
    // the end of a started recording, where the tab is closed while its connection is still open.
    if (tabClosed && c.failing != "Target.createTarget") {
      EXPECT_EQ(closedBeforeTabClose, std::vector<std::string>{"/devtools/page/FAKETARGET1"})
          << "the tab's connection is closed before the tab";
    }
    cdpclient::Holder::Close(*browser);
  }
}

TEST_F(RecordingFaultTest, AnUnreachableTabClosesTheTabAgain) {
  // The browser's connection was made in SetUp and stays open; only the new connection to the tab
  // is refused.
  server_.refuseUpgrades(true);
  auto got = encode();
  ASSERT_FALSE(got.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message is the dial error's own text and is left open.
  EXPECT_EQ(got.error().message().rfind("connect CDP to hidden tab: dial CDP WebSocket endpoint: ", 0), 0u)
      << got.error().message();
  EXPECT_EQ(calls(), (std::vector<std::string>{"browser Target.createTarget", "browser Target.activateTarget",
                                               "browser Target.closeTarget"}));
}

TEST_F(RecordingFaultTest, RefusedActivationWarnsOnceAndTheRecordingGoesOn) {
  CapturedLog log;
  server_.handle("Target.activateTarget", [](const FakeRequest&) { return FakeReply::Error(-32000, "no focus"); });
  auto chunks = encode();
  ASSERT_TRUE(chunks.ok()) << chunks.error().message();
  // Closing the queue without a frame means that no script runs and no final chunk is awaited, so
  // the activation warning has to be the only line.
  frames_->close();
  EXPECT_TRUE(drain(**chunks).empty());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "webm encoder: failed to activate target: Target.activateTarget: no focus (code -32000)"}));
}

TEST_F(RecordingFaultTest, WithoutFramesNoScriptStartsAndTheTabIsClosedBeforeItsConnection) {
  // The starting value differs from the empty list expected below, so the test also fails if the
  // handler is not called at all.
  std::vector<std::string> closedAtTabClose = {"not called"};
  server_.handle("Target.closeTarget", [&](const FakeRequest&) {
    closedAtTabClose = server_.closedByPeer();
    // The recorder waits for this reply; a connection closed meanwhile was
    // closed out of order.
    return FakeReply::Result().after(100ms);
  });
  auto chunks = encode();
  ASSERT_TRUE(chunks.ok());
  frames_->close();
  EXPECT_TRUE(drain(**chunks).empty());
  ASSERT_TRUE(waitForRecorderEnd());
  EXPECT_EQ(calls(), (std::vector<std::string>{"browser Target.createTarget", "browser Target.activateTarget",
                                               "page Runtime.enable", "page Runtime.addBinding",
                                               "browser Target.closeTarget"}));
  EXPECT_EQ(closedAtTabClose, std::vector<std::string>{}) << "the tab is closed while its connection is still open";
  EXPECT_EQ(server_.closedByPeer(), std::vector<std::string>{pagePath()}) << "and its connection after it";
}

TEST_F(RecordingFaultTest, ChunksFlowInOrderAndForeignBindingsAreIgnored) {
  auto chunks = encode();
  ASSERT_TRUE(chunks.ok());
  ASSERT_TRUE(frames_->send(pngRecord(640, 480)) == core::SendStatus::Sent);
  ASSERT_TRUE(waitForCall("Runtime.callFunctionOn"));
  // The foreign call carries valid data and a done mark on purpose: if the name were not checked,
  // "XYZ" would come out and the output would end before "ABC".
  server_.send("", bindingCall("someoneElse", R"({"data":"WFla","done":true})"));
  server_.send("", bindingCall(kBindingName, R"({"data":"QUJD","done":false})"));
  // A message with neither data nor a done mark must not become an empty chunk in the output.
  server_.send("", bindingCall(kBindingName, R"({"done":false})"));
  // The done message may carry the last piece itself, so its data has to be delivered before the
  // queue is closed. The message after it, "GHI", comes too late and is dropped.
  server_.send("", bindingCall(kBindingName, R"({"data":"REVG","done":true})"));
  server_.send("", bindingCall(kBindingName, R"({"data":"R0hJ","done":true})"));
  frames_->close();
  EXPECT_EQ(drain(**chunks), (std::vector<std::string>{"ABC", "DEF"}));
}

TEST_F(RecordingFaultTest, TheFirstFrameSizesTheCanvasAndTravelsAsAPNGDataURL) {
  auto chunks = encode();
  ASSERT_TRUE(chunks.ok());
  // The PNG header says 641 while the metadata says 640.9. A canvas width of 640 therefore shows
  // that the metadata is used and that its fraction is cut off: both rounding and reading the
  // header would give 641.
  FrameRecord first = pngRecord(641, 480);
  first.metadata.deviceWidth = 640.9;
  ASSERT_EQ(frames_->send(first), core::SendStatus::Sent);
  ASSERT_EQ(frames_->send(pngRecord(100, 100)), core::SendStatus::Sent);
  // The second frame has to arrive before the queue is closed, so that both counted calls are
  // frame calls and neither is the stop call.
  ASSERT_TRUE(waitForCall("Runtime.callFunctionOn", 2));
  server_.send("", bindingCall(kBindingName, R"({"done":true})"));
  frames_->close();
  drain(**chunks);

  std::vector<FakeRequest> frameCalls;
  for (const auto& r : server_.requests()) {
    if (r.method == "Runtime.evaluate") {
      auto want = renderRecorderScript({kBindingName, 1000, 640, 480});
      ASSERT_TRUE(want.ok());
      EXPECT_EQ(std::string(r.params.at("expression").as_string()), *want)
          << "a 640 by 480 canvas, from the first frame only";
      // The result must stay in the page as a remote object. Returned by value it would have no
      // object id for the later calls to name.
      EXPECT_EQ(r.params.at("returnByValue"), false);
    }
    if (r.method == "Runtime.callFunctionOn" && r.params.contains("arguments")) frameCalls.push_back(r);
  }
  ASSERT_EQ(frameCalls.size(), 2u);
  const auto& call = frameCalls[0].params;
  EXPECT_EQ(call.at("functionDeclaration"), "function(dataURL) { return this.addFrame(dataURL); }");
  EXPECT_EQ(call.at("awaitPromise"), true);
  EXPECT_EQ(call.at("objectId"), "controller-1");
  std::string url(call.at("arguments").as_array().at(0).at("value").as_string());
  // These 11 characters cover the 8 bytes of the PNG signature: ten hold 60 bits, and the last
  // holds the remaining 4 bits plus 2 zero bits of the byte that follows.
  EXPECT_EQ(url.rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u) << url;
}

TEST_F(RecordingFaultTest, AFrameIsLetGoOnceItsRequestIsBuilt) {
  // The page answers a frame call once it has room for the next frame, which
  // may take as long as a frame's decoding and drawing: the request holds
  // the frame by then, and its bytes must not be held through the wait too.
  FrameRecord frame = pngRecord(640, 480);
  // A weak pointer watches the bytes without keeping them alive; it expires when the last owner
  // lets go.
  std::weak_ptr<const void> bytes = frame.data.storage;
  // The value -1 stands for "no frame call seen", so the final check cannot pass without one.
  std::atomic<int> heldDuringCall{-1};
  server_.handle("Runtime.callFunctionOn", [&](const FakeRequest& r) {
    if (r.params.contains("arguments")) heldDuringCall = bytes.expired() ? 0 : 1;
    return undefinedResult();
  });
  auto chunks = encode();
  ASSERT_TRUE(chunks.ok());
  // The record is moved into the queue because a copy left in this test would itself keep the
  // bytes alive.
  ASSERT_EQ(frames_->send(std::move(frame)), core::SendStatus::Sent);
  ASSERT_TRUE(waitForCall("Runtime.callFunctionOn"));
  server_.send("", bindingCall(kBindingName, R"({"done":true})"));
  frames_->close();
  drain(**chunks);
  EXPECT_EQ(heldDuringCall, 0) << "the frame's bytes were still held while the page worked on it";
}

TEST_F(RecordingFaultTest, AFailedFrameCallWarnsAndTheInputIsStillDrained) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string warning;
  };
  for (const Case& c : {
           Case{"an error reply", FakeReply::Error(-32000, "page gone"),
                "webm recorder: failed to send frame: Runtime.callFunctionOn: page gone (code -32000)"},
           Case{"no reply at all", FakeReply::None(),
                "webm recorder: failed to send frame: Runtime.callFunctionOn: deadline exceeded"},
       }) {
    SCOPED_TRACE(c.name);
    // The base limit of the frame call is shortened too, as the case without a reply ends only
    // when that limit runs out.
    RecorderLimits limits;
    limits.frameCallBase = 300ms;
    limits.finalChunks = limits.stopCall = limits.release = limits.closeTab = 300ms;
    setRecorderLimitsForTesting(limits);
    CapturedLog log;
    server_.handle("Runtime.callFunctionOn", [&c](const FakeRequest& r) {
      return r.params.contains("arguments") ? c.reply : undefinedResult();
    });
    // Each round needs a queue of its own, since the one before it has been closed and takes no
    // more frames.
    frames_ = std::make_shared<PageFrameQueue>(10);
    auto chunks = encode();
    ASSERT_TRUE(chunks.ok());
    // Far more than the queue holds: every send must still go through.
    for (int i = 0; i < 40; ++i) ASSERT_EQ(frames_->send(pngRecord(64, 48), runScope_.get()), core::SendStatus::Sent);
    frames_->close();
    EXPECT_TRUE(drain(**chunks).empty());
    ASSERT_TRUE(waitForRecorderEnd());
    // Forty frames give a single warning, so the first failure ends the sending while the reading
    // goes on. The stop call still succeeds, but no done message follows it, which explains the
    // second line.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{c.warning, "webm recorder: timeout waiting for final chunks"}));
  }
}

TEST_F(RecordingFaultTest, AMalformedPayloadEndsTheOutputQuietly) {
  // One case for each layer of decoding: text that is not JSON, data that is not base64, and a
  // done member that is not a boolean.
  const std::vector<std::string> cases = {"not json", R"({"data":"%%%","done":false})", R"({"data":"QUJD","done":"yes"})"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string& bad = cases[i];
    SCOPED_TRACE(bad);
    CapturedLog log;
    frames_ = std::make_shared<PageFrameQueue>(10);
    auto chunks = encode();
    ASSERT_TRUE(chunks.ok());
    ASSERT_EQ(frames_->send(pngRecord(64, 48)), core::SendStatus::Sent);
    // The fixture's server keeps the requests of earlier rounds, so round `i` waits for evaluation
    // number i + 1.
    ASSERT_TRUE(waitForCall("Runtime.evaluate", i + 1));
    server_.send("", bindingCall(kBindingName, R"({"data":"QUJD","done":false})"));
    server_.send("", bindingCall(kBindingName, bad));
    server_.send("", bindingCall(kBindingName, R"({"data":"REVG","done":true})"));
    // The output ends at the bad message although the input queue is still open, and the valid
    // "DEF" after it is not delivered.
    EXPECT_EQ(drain(**chunks), (std::vector<std::string>{"ABC"}));
    frames_->close();
    ASSERT_TRUE(waitForRecorderEnd());
    EXPECT_EQ(log.messages(), std::vector<std::string>{}) << "no line, and no wait for a final chunk that will not come";
  }
}

TEST_F(RecordingFaultTest, APieceThePageReportsLostEndsTheOutputWithAWarning) {
  CapturedLog log;
  auto chunks = encode();
  ASSERT_TRUE(chunks.ok());
  ASSERT_EQ(frames_->send(pngRecord(64, 48)), core::SendStatus::Sent);
  ASSERT_TRUE(waitForCall("Runtime.evaluate"));
  server_.send("", bindingCall(kBindingName, R"({"data":"QUJD","done":false})"));
  server_.send("", bindingCall(kBindingName, R"({"error":"NotReadableError: gone","done":false})"));
  server_.send("", bindingCall(kBindingName, R"({"data":"REVG","done":true})"));
  EXPECT_EQ(drain(**chunks), (std::vector<std::string>{"ABC"}));
  frames_->close();
  ASSERT_TRUE(waitForRecorderEnd());
  // The page's report replaces the timeout warning: once a piece is lost the output is over, and
  // no done message is awaited.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"webm recorder: page lost a chunk: NotReadableError: gone"}));
}

TEST_F(RecordingFaultTest, ASlowReaderGetsEveryChunkThatCameBeforeTheDoneMessage) {
  // The page delivers all of it at once when asked to stop; the reader then
  // takes each chunk far more slowly than the final wait allows in all.
  const std::vector<std::string> want = {"ABC", "DEF", "GHI", "JKL", "MNO", "PQR"};
  // All six pieces are sent from within the stop call's handler, before its reply, so they arrive
  // faster than a chunk queue of capacity 1 can pass them on.
  server_.handle("Runtime.callFunctionOn", [this](const FakeRequest& r) {
    if (!r.params.contains("arguments")) {
      for (const char* data : {"QUJD", "REVG", "R0hJ", "SktM", "TU5P"}) {
        server_.send("", bindingCall(kBindingName, core::format(R"({"data":"%s","done":false})", data)));
      }
      server_.send("", bindingCall(kBindingName, R"({"data":"UFFS","done":true})"));
    }
    return undefinedResult();
  });
  CapturedLog log;
  auto chunks = encode();
  ASSERT_TRUE(chunks.ok());
  ASSERT_EQ(frames_->send(pngRecord(64, 48)), core::SendStatus::Sent);
  frames_->close();
  std::vector<std::string> got;
  std::string chunk;
  // Each receive has a fresh limit of 10 s. Six pauses of 200 ms take 1.2 s, more than the 500 ms
  // allowed for the final chunks, so the test fails if that limit also counts the reader's time.
  while ((*chunks)->receive(chunk, core::Scope::WithTimeout(nullptr, 10s).get()) == core::RecvStatus::Item) {
    got.push_back(chunk);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(got, want);
  ASSERT_TRUE(waitForRecorderEnd());
  EXPECT_EQ(log.messages(), std::vector<std::string>{});
}

TEST_F(RecordingFaultTest, LateFinalChunksGiveOneTimeoutWarning) {
  CapturedLog log;
  auto chunks = encode();
  ASSERT_TRUE(chunks.ok());
  ASSERT_EQ(frames_->send(pngRecord(64, 48)), core::SendStatus::Sent);
  ASSERT_TRUE(waitForCall("Runtime.callFunctionOn"));
  frames_->close();
  EXPECT_TRUE(drain(**chunks).empty());
  // The log is read as soon as the output has ended, so the warning has to be written before the
  // chunk queue is closed.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"webm recorder: timeout waiting for final chunks"}));
  ASSERT_TRUE(waitForCall("Target.closeTarget"));
  auto seen = calls();
  auto release = std::find(seen.begin(), seen.end(), "page Runtime.releaseObject");
  auto close = std::find(seen.begin(), seen.end(), "browser Target.closeTarget");
  EXPECT_TRUE(release != seen.end() && release < close) << "the controller is released before the tab closes";
}

TEST_F(RecordingFaultTest, AStopCallThatFailsIsLoggedAndStillWaitsForTheFinalChunks) {
  CapturedLog log;
  server_.handle("Runtime.callFunctionOn", [](const FakeRequest& r) {
    return r.params.contains("arguments") ? undefinedResult() : FakeReply::Error(-32000, "stop refused");
  });
  auto chunks = encode();
  ASSERT_TRUE(chunks.ok());
  ASSERT_EQ(frames_->send(pngRecord(64, 48)), core::SendStatus::Sent);
  frames_->close();
  ASSERT_TRUE(waitForStopCall());
  // Well after the error reply, and within the wait that follows it.
  std::this_thread::sleep_for(250ms);
  // This arrives about 250 ms into a final wait of 500 ms. A recorder that gave up at the failed
  // stop call would have closed the output by then, and "ABC" would be missing.
  server_.send("", bindingCall(kBindingName, R"({"data":"QUJD","done":true})"));
  EXPECT_EQ(drain(**chunks), (std::vector<std::string>{"ABC"}));
  ASSERT_TRUE(waitForRecorderEnd());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "webm recorder: failed to call stop(): Runtime.callFunctionOn: stop refused (code -32000)"}));
}

TEST_F(RecordingFaultTest, TheStopAwaitsThePagesQueuedFrames) {
  auto chunks = encode();
  ASSERT_TRUE(chunks.ok());
  ASSERT_EQ(frames_->send(pngRecord(64, 48)), core::SendStatus::Sent);
  frames_->close();
  ASSERT_TRUE(waitForStopCall());
  server_.send("", bindingCall(kBindingName, R"({"done":true})"));
  drain(**chunks);
  for (const auto& r : server_.requests()) {
    if (!isStopCall(r)) continue;
    EXPECT_EQ(r.params.at("functionDeclaration"), "function() { return this.stop(); }");
    // The page's stop function hands back a promise, and awaiting it makes the reply wait until
    // the page has worked through the frames it still holds.
    EXPECT_EQ(r.params.at("awaitPromise"), true);
  }
}

TEST_F(RecordingFaultTest, AThreadThatCannotStartFailsTheSetUpAndClosesWhatItOpened) {
  // Each run lets one more thread start, until the whole recording starts.
  std::vector<std::string> failures;
  // With `allowed` at 0 the first thread start fails, at 1 the second, and so on, so every start
  // in the set-up fails once. The bound of 20 turns a set-up that does not succeed into a failure
  // instead of an endless loop.
  for (int allowed = 0;; ++allowed) {
    SCOPED_TRACE(allowed);
    ASSERT_LT(allowed, 20);
    FakeCdpServer server;
    server.handle("Runtime.evaluate", [](const FakeRequest&) {
      return FakeReply::Result({{"result", {{"type", "object"}, {"objectId", "controller-1"}}}});
    });
    auto browser = cdpclient::NewHolder(runScope_, server.browserEndpoint());
    ASSERT_TRUE(browser.ok());
    auto frames = std::make_shared<PageFrameQueue>(10);
    // Set only after the browser's connection is up, so its threads are not counted, and lifted
    // right after the set-up so that the rest of the round can start threads again.
    platform::testonly::failThreadStartsAfter(allowed);
    auto got = EncodeWebM(runScope_, *browser, server.browserEndpoint(), frames);
    platform::testonly::failThreadStartsAfter(-1);
    if (got.ok()) {
      // All of it runs: a frame reaches the page and a chunk comes back.
      ASSERT_EQ(frames->send(pngRecord(64, 48)), core::SendStatus::Sent);
      // Six requests are the two that create and activate the tab, the two that enable the runtime
      // and add the binding, the script's evaluation and the first frame call.
      ASSERT_TRUE(server.waitForRequests(6, 5s));
      server.send("", bindingCall(kBindingName, R"({"data":"QUJD","done":true})"));
      frames->close();
      std::string c;
      auto giveUp = core::Scope::WithTimeout(nullptr, 10s);
      EXPECT_EQ((*got)->receive(c, giveUp.get()), core::RecvStatus::Item);
      EXPECT_EQ(c, "ABC");
      EXPECT_EQ((*got)->receive(c, giveUp.get()), core::RecvStatus::Closed);
      for (int i = 0; i < 1000 && server.openConnections() > 1; ++i) std::this_thread::sleep_for(10ms);
      cdpclient::Holder::Close(*browser);
      break;
    }
    failures.push_back(got.error().message());
    for (int i = 0; i < 1000 && server.openConnections() > 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.openConnections(), 1u) << "the tab's connection is closed again";
    auto seen = server.requests();
    // The last request has to be the closing of the tab, whichever thread failed to start.
    EXPECT_EQ(seen.back().method, "Target.closeTarget") << "and the tab with it";
    cdpclient::Holder::Close(*browser);
  }
  // The three names are looked up among the failures instead of comparing the whole list, because
  // other thread starts during the set-up may add failures with their own messages.
  for (const char* thread : {"binding listener", "chunk decoder", "recorder"}) {
    std::string want = core::format("start recorder: start %s thread: resource temporarily unavailable", thread);
    EXPECT_NE(std::find(failures.begin(), failures.end(), want), failures.end()) << want;
  }
}

}  // namespace
}  // namespace encoder
