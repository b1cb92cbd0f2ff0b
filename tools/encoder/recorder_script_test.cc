// The page script in a hidden tab of the real browser.
#include "tools/encoder/recorder_script.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <thread>

#include "core/base64/base64.h"
#include "core/format/format.h"
#include "tools/encoder/browser_launch.h"
#include "tools/encoder/webm_encoder.h"

namespace encoder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps PNG bytes unchanged. A file that cannot be opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Shares one browser across the suite and gives each test its own tab, scope, binding subscription
// and scratch directory. The helpers follow the recorder's life: make images, add them, stop,
// collect the messages, then have ffprobe describe the joined video.
class HiddenTabTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Rendering fails until the template is parsed, so this comes before any test can start a
    // recorder.
    ASSERT_TRUE(initRecorderScriptTemplate().ok());
    auto launched = launchPrivateHeadlessHalvex();
    ASSERT_TRUE(launched.ok()) << launched.error().message();
    browser_.emplace(std::move(launched).value());
  }
  static void TearDownTestSuite() {
    if (browser_) browser_->shutdown();
  }

  // Order matters: the tab is created through the browser connection, then gets a connection of
  // its own, and its binding and subscription are in place before any script runs, so the first
  // chunk cannot be missed.
  void SetUp() override {
    ASSERT_TRUE(browser_.has_value());
    scope_ = core::Scope::WithCancel(nullptr);
    auto b = cdpclient::NewHolder(scope_, browser_->endpoint());
    ASSERT_TRUE(b.ok()) << b.error().message();
    browserHolder_ = *b;
    auto target = browserHolder_->CreateHiddenTarget(scope_, "about:blank");
    ASSERT_TRUE(target.ok()) << target.error().message();
    targetId_ = target->targetId;
    auto t = NewHolderForPage(scope_, browser_->endpoint(), targetId_);
    ASSERT_TRUE(t.ok()) << t.error().message();
    tab_ = *t;
    ASSERT_TRUE(tab_->client.runtime.enable(scope_).ok());
    auto bound = tab_->client.runtime.addBinding(scope_, kBindingName);
    ASSERT_TRUE(bound.ok()) << bound.message();
    bindings_ = tab_->client.runtime.subscribeBindingCalled(scope_);

    std::random_device rd;
    // The random suffix keeps runs that share the temporary directory apart.
    dir_ = fs::temp_directory_path() / core::format("recorder_script_test_%x", rd());
    fs::create_directories(dir_);
  }

  // Closing the tab comes first because it uses the browser connection and the scope, both ended
  // below. The browser outlives the test, so a tab left open would stay in it. Some tests call
  // this themselves between cases, followed by SetUp.
  void TearDown() override {
    if (browserHolder_) browserHolder_->client.target.closeTarget(scope_, targetId_);
    cdpclient::Holder::Close(tab_);
    cdpclient::Holder::Close(browserHolder_);
    scope_->cancel();
    fs::remove_all(dir_);
  }

  // The data URLs of `count` test-pattern frames of `size`.
  std::vector<std::string> frames(const std::string& size, int count) {
    // The %04d is left for ffmpeg, which fills in the frame number. The path goes into the command
    // as a %s argument, so core::format does not expand it.
    fs::path pattern = dir_ / "f%04d.png";
    int rc = std::system(core::format("ffmpeg -v error -f lavfi -i testsrc=size=%s:rate=30 -frames:v %d %s", size,
                                      count, pattern.string())
                             .c_str());
    EXPECT_EQ(rc, 0);
    std::vector<std::string> urls;
    // ffmpeg numbers its images from 1, so three frames are f0001.png to f0003.png.
    for (int i = 1; i <= count; ++i) {
      urls.push_back("data:image/png;base64," +
                     core::base64::encode(std::string_view(readFile(dir_ / core::format("f%04d.png", i)))));
    }
    return urls;
  }

  // Calls the controller's method in the page: the remote id becomes `this`, and the reply waits
  // until the promise the method returns has settled.
  core::Error addFrame(const std::string& controller, const std::string& dataURL) {
    cdpclient::CallFunctionOnArgs call;
    call.functionDeclaration = "function(dataURL) { return this.addFrame(dataURL); }";
    call.awaitPromise = true;
    call.objectId = controller;
    cdpclient::CallArgument argument;
    // The argument is JSON text, hence the added quotes. A base64 data URL holds no quote or
    // backslash, so it needs no escaping.
    argument.value = "\"" + dataURL + "\"";
    call.arguments.push_back(std::move(argument));
    return tab_->client.runtime.callFunctionOn(scope_, call).error();
  }

  // The reply comes once the page's stop has settled. Chunk messages travel separately through the
  // binding, so callers still collect them afterwards.
  core::Error stop(const std::string& controller) {
    cdpclient::CallFunctionOnArgs call;
    call.functionDeclaration = "function() { return this.stop(); }";
    call.awaitPromise = true;
    call.objectId = controller;
    // Bounded, so that a page that never settles fails the test rather than
    // hanging it.
    return tab_->client.runtime.callFunctionOn(core::Scope::WithTimeout(scope_, 30s), call).error();
  }

  // Runs `script` in the tab ahead of the recorder script, to stand in for
  // page facilities that fail on demand.
  void patchPage(const std::string& script) {
    cdpclient::EvaluateArgs args;
    args.expression = script;
    auto got = tab_->client.runtime.evaluate(scope_, args);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_FALSE(got->exceptionDetails.has_value()) << got->exceptionDetails->text;
  }

  // Records `urls`, one every 33 ms, and gives the messages up to the one
  // marked done.
  std::vector<webmMessage> record(const std::vector<std::string>& urls, long width, long height) {
    auto controller = initRecorderJS(scope_, *tab_, kBindingName, width, height);
    EXPECT_TRUE(controller.ok()) << controller.error().message();
    // ASSERT macros cannot be used in a function that returns a value, so a failed start is
    // recorded above and an empty list returned.
    if (!controller.ok()) return {};
    for (const auto& url : urls) {
      EXPECT_TRUE(addFrame(*controller, url).ok());
      std::this_thread::sleep_for(33ms);
    }
    EXPECT_TRUE(stop(*controller).ok());
    return messagesUntilDone();
  }

  // The chunk messages up to and including the first marked done.
  std::vector<webmMessage> messagesUntilDone() {
    std::vector<webmMessage> got;
    // One deadline covers the whole collection; it does not start again with each message.
    auto deadline = core::Clock::now() + 20s;
    while (got.empty() || !got.back().Done) {
      // Index 0 is the subscription, the only thing waited on, so another result means the
      // deadline passed first.
      if (core::waitAny({&bindings_->readiness()}, deadline) != 0) {
        ADD_FAILURE() << "no message marked done";
        break;
      }
      auto event = bindings_->receive();
      if (!event.ok()) {
        ADD_FAILURE() << event.error().message();
        break;
      }
      EXPECT_EQ(event->name, kBindingName);
      auto m = decodeWebMMessage(event->payload);
      EXPECT_TRUE(m.ok()) << event->payload;
      // A payload that does not decode fails the test but does not end the loop, which goes on to
      // the done mark.
      if (m.ok()) got.push_back(*m);
    }
    return got;
  }

  // "codec,width,height,frames" of the video the messages make up.
  std::string probe(const std::vector<webmMessage>& messages) {
    fs::path webm = dir_ / "out.webm";
    {
      // The inner block closes the stream, and so flushes it, before ffprobe opens the file.
      std::ofstream out(webm, std::ios::binary);
      // The pieces are consecutive parts of one WebM file, so they are joined in order of arrival.
      // A done message with empty data adds nothing.
      for (const auto& m : messages) {
        auto bytes = core::base64::decode(m.Data);
        EXPECT_TRUE(bytes.ok());
        out << *bytes;
      }
    }
    fs::path txt = dir_ / "probe.txt";
    // With -count_frames ffprobe decodes the stream and counts what it finds, so the last field is
    // the number of frames really present, not a figure from the header.
    std::system(core::format("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                             "stream=codec_name,width,height,nb_read_frames -of csv=p=0 %s > %s",
                             webm.string(), txt.string())
                    .c_str());
    std::string s = readFile(txt);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // Static because the suite-level set-up fills it before any fixture object exists. It stays
  // empty when the launch fails, which SetUp checks.
  static std::optional<LaunchedBrowser> browser_;
  core::ScopePtr scope_;
  std::shared_ptr<cdpclient::Holder> browserHolder_, tab_;
  std::string targetId_;
  std::shared_ptr<cdpclient::BindingCalledSubscription> bindings_;
  fs::path dir_;
};

std::optional<LaunchedBrowser> HiddenTabTest::browser_;

// Sends 45 frames at least 33 ms apart, about 1.5 seconds, so one timeslice of 1000 ms passes
// before the stop and a second message has to follow it.
TEST_F(HiddenTabTest, RecordsEveryFrameAndMarksOnlyTheLastMessageDone) {
  auto urls = frames("320x240", 45);
  auto controller = initRecorderJS(scope_, *tab_, kBindingName, 320, 240);
  ASSERT_TRUE(controller.ok()) << controller.error().message();
  for (const auto& url : urls) {
    ASSERT_TRUE(addFrame(*controller, url).ok());
    std::this_thread::sleep_for(33ms);
  }
  ASSERT_TRUE(stop(*controller).ok());
  auto messages = messagesUntilDone();
  ASSERT_FALSE(messages.empty());
  // Writing i + 1 < size leaves out the last message, the one that carries the mark.
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) EXPECT_FALSE(messages[i].Done) << i;
  EXPECT_GE(messages.size(), 2u) << "pieces every second while recording, and the last after the stop";
  // The recorder is asked for its data at nearly every frame; about two
  // seconds of recording still come in a few messages, not one a frame.
  EXPECT_LE(messages.size(), 8u);
  EXPECT_EQ(probe(messages), "vp9,320,240,45");
}

// A stop that lands just after a timeslice used to let that piece carry the
// done mark, so the real final piece was lost and the file cut short.
TEST_F(HiddenTabTest, AStopJustAfterATimesliceStillEndsWithTheFinalPiece) {
  auto urls = frames("160x120", 40);
  // The offsets sit at and just past kChunkIntervalMillis, so the stop arrives close to the moment
  // when the recorder delivers its first piece.
  for (int offsetMillis : {1000, 1010, 1030}) {
    SCOPED_TRACE(offsetMillis);
    auto controller = initRecorderJS(scope_, *tab_, kBindingName, 160, 120);
    ASSERT_TRUE(controller.ok()) << controller.error().message();
    auto start = core::Clock::now();
    int sent = 0;
    while (core::Clock::now() - start < std::chrono::milliseconds(offsetMillis)) {
      // Each round sleeps at least 30 ms, so the longest offset, 1030 ms, sends at most 35 frames
      // and the 40 images do not run out. The modulo keeps the index in range whatever the timing.
      ASSERT_TRUE(addFrame(*controller, urls[sent % urls.size()]).ok());
      ++sent;
      std::this_thread::sleep_for(30ms);
    }
    ASSERT_TRUE(stop(*controller).ok());
    auto messages = messagesUntilDone();
    ASSERT_FALSE(messages.empty());
    EXPECT_TRUE(messages.back().Data.empty()) << "the done mark comes on its own, after the last piece";
    // The number sent varies with timing, so the expected count is taken from the loop. A lost
    // final piece would show up as fewer frames.
    EXPECT_EQ(probe(messages), core::format("vp9,160,120,%d", sent));
  }
}

TEST_F(HiddenTabTest, AnImageThatDoesNotLoadIsSkippedAndTheRecordingStillEnds) {
  auto urls = frames("160x120", 10);
  auto controller = initRecorderJS(scope_, *tab_, kBindingName, 160, 120);
  ASSERT_TRUE(controller.ok()) << controller.error().message();
  for (int i = 0; i < 10; ++i) {
    // The broken image goes in ahead of the sixth good one without replacing it: eleven calls, ten
    // frames expected. Its addFrame must still succeed, as a failed call would end the test here.
    if (i == 5) {
      ASSERT_TRUE(addFrame(*controller, "data:image/png;base64,AAAA").ok());
    }
    ASSERT_TRUE(addFrame(*controller, urls[i]).ok());
    std::this_thread::sleep_for(33ms);
  }
  ASSERT_TRUE(stop(*controller).ok());
  EXPECT_EQ(probe(messagesUntilDone()), "vp9,160,120,10");
}

TEST_F(HiddenTabTest, StopSettlesOnlyOnceTheFramesQueuedBeforeItAreDrawn) {
  auto urls = frames("320x240", 10);
  // Wraps drawImage with a counter that calls through to the real one. It is installed before the
  // recorder script so that the recorder's drawing is counted.
  patchPage(R"(window.drawnImages = 0;
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (...args) {
      window.drawnImages++;
      return draw.apply(this, args);
    };)");
  auto controller = initRecorderJS(scope_, *tab_, kBindingName, 320, 240);
  ASSERT_TRUE(controller.ok()) << controller.error().message();
  std::string list = "[";
  // Builds a JSON array by hand. The list holds just "[" before the first URL, so size 1 means no
  // comma yet; later URLs get one in front.
  for (const auto& url : urls) list += (list.size() > 1 ? ",\"" : "\"") + url + "\"";
  cdpclient::CallFunctionOnArgs call;
  // Queues all ten images and stops within a single call, without awaiting any addFrame, so the
  // stop is requested while images are still waiting. The counter is read as soon as the stop
  // settles, before anything else can hide an early finish.
  call.functionDeclaration =
      "function(urls) { urls.forEach((url) => this.addFrame(url));"
      " return Promise.resolve(this.stop()).then(() => window.drawnImages); }";
  call.objectId = *controller;
  call.awaitPromise = true;
  call.returnByValue = true;
  cdpclient::CallArgument argument;
  argument.value = list + "]";
  call.arguments.push_back(std::move(argument));
  auto loaded = tab_->client.runtime.callFunctionOn(scope_, call);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  ASSERT_TRUE(loaded->result.value.has_value());
  EXPECT_EQ(*loaded->result.value, 10) << "images drawn when the stop settled";
  EXPECT_EQ(probe(messagesUntilDone()), "vp9,320,240,10");
}

// Images after the first are decoded in a worker. When it cannot be made, or
// fails with images in hand, those images and the ones after them are
// decoded on the page: none is lost and the recording does not stall.
TEST_F(HiddenTabTest, EveryImageIsStillDrawnWhenTheDecodingWorkerFails) {
  auto urls = frames("160x120", 12);
  struct Case {
    std::string name;
    std::string patch;
  };
  for (const Case& c : {
           // Here the constructor itself throws, so no worker ever exists. In the next case it
           // succeeds and the failure comes later, with images already handed over.
           Case{"no worker can be made", "window.Worker = function () { throw new Error('injected'); };"},
           // Holds its first two images unanswered and throws on the third.
           Case{"the worker fails holding three images",
                R"(const RealWorker = Worker;
                   const source = "postMessage({ready: true}); let seen = 0;" +
                       "onmessage = () => { if (++seen === 3) throw new Error('injected'); };";
                   window.Worker = function () {
                     return new RealWorker(URL.createObjectURL(new Blob([source], {type: "text/javascript"})));
                   };)"},
       }) {
    SCOPED_TRACE(c.name);
    // A patch changes the page's globals and would carry over into the next case, so each case
    // starts in a new tab. The first one replaces the tab that the framework's own SetUp made.
    TearDown();
    SetUp();
    patchPage(c.patch);
    // Twelve images in and twelve frames out: an image lost with the worker would lower the count,
    // and a stall would leave the done mark missing.
    EXPECT_EQ(probe(record(urls, 160, 120)), "vp9,160,120,12");
  }
}

// The page's reads of its chunks made to fail: `failRead(blob, attempt,
// index)` says whether a read fails, `index` counting the chunks from 0.
const char* kFailingReader = R"(
  const seen = [];
  const attempts = new Map();
  const read = Blob.prototype.arrayBuffer;
  Blob.prototype.arrayBuffer = function () {
    if (!seen.includes(this)) seen.push(this);
    const attempt = (attempts.get(this) || 0) + 1;
    attempts.set(this, attempt);
    if (window.failRead(this, attempt, seen.indexOf(this))) {
      return new Promise((resolve, reject) =>
          setTimeout(() => reject(new DOMException("injected", "NotReadableError"))));
    }
    return read.call(this);
  };)";

TEST_F(HiddenTabTest, AChunkThatCannotBeHandedOverIsReportedInItsPlaceAndTheDoneMessageStillComes) {
  // Long enough for a message a second and one at the stop, besides the
  // done mark.
  auto urls = frames("160x120", 80);
  struct Case {
    std::string name;
    std::string patch;
    std::string lost;  // the error reported in place of the second chunk; empty: nothing lost
  };
  for (const Case& c : {
           // Only the first attempt on each chunk fails, so a second read must deliver it and no
           // error may be reported. The other two cases lose the second chunk for good, one while
           // reading it and one while sending it.
           Case{"every read fails once", std::string(kFailingReader) + "window.failRead = (b, attempt) => attempt === 1;",
                ""},
           Case{"the second chunk's reads keep failing",
                std::string(kFailingReader) + "window.failRead = (b, attempt, index) => index === 1;",
                "NotReadableError: injected"},
           Case{"the second send throws",
                R"(const real = window.sendWebMChunk; let sends = 0;
                   window.sendWebMChunk = (p) => { if (++sends === 2) throw new Error("injected"); return real(p); };)",
                "Error: injected"},
       }) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    patchPage(c.patch);
    auto messages = record(urls, 160, 120);
    // 80 frames at 33 ms or more last about 2.6 seconds: two timeslice pieces, one at the stop and
    // the done mark make four.
    ASSERT_GE(messages.size(), 4u);
    EXPECT_TRUE(messages.back().Done);
    // The done mark stands alone, so a lost chunk is not reported on the message that ends the
    // recording.
    EXPECT_TRUE(messages.back().Data.empty() && messages.back().Error.empty());
    std::vector<std::string> errors;
    for (const auto& m : messages) {
      if (!m.Error.empty()) errors.push_back(m.Error);
    }
    if (c.lost.empty()) {
      EXPECT_EQ(errors, std::vector<std::string>{});
      EXPECT_EQ(probe(messages), core::format("vp9,160,120,%d", urls.size()));
    } else {
      // Exactly one error, however many times the read was tried.
      EXPECT_EQ(errors, std::vector<std::string>{c.lost});
      // Index 1 is the second chunk, the one both losing cases break. Its neighbours at 0 and 2
      // must still hold data.
      EXPECT_EQ(messages[1].Error, c.lost) << "in the place of the chunk it stands for";
      EXPECT_FALSE(messages[0].Data.empty());
      EXPECT_FALSE(messages[2].Data.empty()) << "the chunks after it still come, in order";
    }
  }
}

// Covers the ways evaluation can fail: the script throws, it yields something that is not an
// object, or the call itself cannot be made.
TEST_F(HiddenTabTest, ScriptFailuresNameWhatWentWrong) {
  struct Case {
    std::string script;
    std::string errorPrefix;
  };
  for (const Case& c : {
           Case{"(() => { throw new Error('boom'); })()", "recorder script exception: Error: boom"},
           Case{"42", "recorder script did not return controller object"},
           Case{"undefined", "recorder script did not return controller object"},
       }) {
    auto got = evaluateRecorderScript(scope_, *tab_, c.script);
    ASSERT_FALSE(got.ok()) << c.script;
    // Only the start is compared, because the browser's description of an Error goes on with a
    // stack trace after the message.
    EXPECT_EQ(got.error().message().substr(0, c.errorPrefix.size()), c.errorPrefix);
  }
  // The template renders without the scope, so a cancelled scope first fails at the evaluate call,
  // and the error must carry that stage's prefix. The tab's own scope stays live for TearDown.
  auto cancelled = core::Scope::WithCancel(nullptr);
  cancelled->cancel();
  auto got = initRecorderJS(cancelled, *tab_, kBindingName, 10, 10);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message().rfind("evaluate recorder script: ", 0), 0u) << got.error().message();
}

}  // namespace
}  // namespace encoder
