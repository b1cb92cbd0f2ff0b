#include "tools/encoder/webm_encoder.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>

#include <boost/json.hpp>
#include <boost/url.hpp>

#include "core/base64/base64.h"
#include "core/sync/signal.h"
#include "log/log.h"
#include "platform/memory.h"
#include "tools/encoder/png_splitter.h"
#include "tools/encoder/recorder_script.h"

namespace encoder {
namespace {

using core::Error;
using core::Scope;
using core::ScopePtr;
using core::Signal;

// Replaced only by tests; a recorder of an earlier test may still read them.
std::mutex gLimitsMu;
RecorderLimits gLimits;

RecorderLimits currentLimits() {
  std::lock_guard lock(gLimitsMu);
  return gLimits;
}

// The page answers once the frame before this one is in the recording, so at
// most two frames wait in the page (see the page script).
constexpr std::string_view kAddFrameFunction = "function(dataURL) { return this.addFrame(dataURL); }";
constexpr std::string_view kStopFunction = "function() { this.stop(); }";

// Frames from this size on hand their memory back once sent; for smaller ones
// the allocator's reuse is worth more than the pages.
constexpr std::size_t kLargeFrameBytes = 1 << 20;

// Ignores the result of a clean-up step on purpose.
void ignore(const Error&) {}

bool startsWithPNGSignature(const FrameBytes& data) {
  return data.size() > kPNGSignature.size() &&
         std::equal(kPNGSignature.begin(), kPNGSignature.end(), data.data());
}

std::string_view frameImageType(const FrameBytes& data) {
  return startsWithPNGSignature(data) ? "image/png" : "image/jpeg";
}

core::Clock::duration frameCallLimit(const RecorderLimits& limits, std::size_t requestBytes) {
  auto mib = static_cast<double>(requestBytes) / (1024.0 * 1024.0);
  return limits.frameCallBase + std::chrono::duration_cast<core::Clock::duration>(limits.frameCallPerMiB * mib);
}

// Hands each binding call of our binding to the payload queue until the quit
// signal closes or the subscription ends.
void bindingListener(std::shared_ptr<cdpclient::BindingCalledSubscription> bindings, std::string bindingName,
                     std::shared_ptr<Signal> quit, std::shared_ptr<core::Queue<std::string>> payloads) {
  for (;;) {
    if (core::waitAny({quit.get(), &bindings->readiness()}) == 0) break;
    auto event = bindings->receive();
    if (!event.ok()) break;
    if (event->name != bindingName) continue;
    if (payloads->send(std::move(event->payload), quit.get()) != core::SendStatus::Sent) break;
  }
  payloads->close();
}

// Turns payloads into chunks until the piece marked done, a malformed
// payload, the end of the payloads or the quit signal. Writes no log line:
// a malformed payload just ends the output after the last good chunk.
void chunkDecoder(std::shared_ptr<Signal> quit, std::shared_ptr<core::Queue<std::string>> payloads,
                  std::shared_ptr<ChunkQueue> chunks, std::shared_ptr<Signal> finalChunks) {
  for (;;) {
    std::string payload;
    if (payloads->receive(payload, quit.get()) != core::RecvStatus::Item) break;
    auto message = decodeWebMMessage(payload);
    if (!message.ok()) break;
    if (!message->Data.empty()) {
      auto bytes = core::base64::decode(message->Data);
      if (!bytes.ok()) break;
      if (chunks->send(std::move(bytes).value(), quit.get()) != core::SendStatus::Sent) break;
    }
    if (message->Done) break;
  }
  finalChunks->close();
  chunks->close();
}

}  // namespace

void setRecorderLimitsForTesting(const RecorderLimits& limits) {
  std::lock_guard lock(gLimitsMu);
  gLimits = limits;
}

std::size_t frameArgumentSize(const FrameBytes& data) {
  return 2 + 5 + frameImageType(data).size() + 8 + core::base64::encodedLength(data.size());
}

void appendFrameArgumentJSON(const FrameBytes& data, std::string& out) {
  out.append("\"data:").append(frameImageType(data)).append(";base64,");
  core::base64::encodeTo(data.bytes, out);
  out.push_back('"');
}

core::Result<webmMessage> decodeWebMMessage(std::string_view payload) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(payload, ec);
  if (ec) return core::Error::New("decode chunk message: " + ec.message());
  const auto* object = v.if_object();
  if (object == nullptr) return core::Error::New("decode chunk message: not an object");
  webmMessage m;
  if (const auto* data = object->if_contains("data"); data != nullptr && !data->is_null()) {
    if (!data->is_string()) return core::Error::New("decode chunk message: data is not a string");
    m.Data = std::string(data->as_string());
  }
  if (const auto* done = object->if_contains("done"); done != nullptr && !done->is_null()) {
    if (!done->is_bool()) return core::Error::New("decode chunk message: done is not a boolean");
    m.Done = done->as_bool();
  }
  return m;
}

core::Result<std::string> BrowserWSToPageWS(const std::string& browserEndpoint, const std::string& targetId) {
  auto parsed = boost::urls::parse_uri_reference(browserEndpoint);
  if (!parsed) return core::Error::New(parsed.error().message());
  boost::urls::url u(*parsed);
  u.set_path("/devtools/page/" + targetId);
  return std::string(u.buffer());
}

core::Result<std::shared_ptr<cdpclient::Holder>> NewHolderForPage(const ScopePtr& scope,
                                                                  const std::string& browserEndpoint,
                                                                  const std::string& targetId) {
  auto endpoint = BrowserWSToPageWS(browserEndpoint, targetId);
  if (!endpoint.ok()) return endpoint.error();
  return cdpclient::NewHolder(scope, *endpoint);
}

core::Result<std::shared_ptr<ChunkQueue>> EncodeWebM(const ScopePtr& runScope,
                                                     const std::shared_ptr<cdpclient::Holder>& browser,
                                                     const std::string& browserEndpoint,
                                                     const std::shared_ptr<PageFrameQueue>& frames) {
  const RecorderLimits limits = currentLimits();
  auto step = [&] { return Scope::WithTimeout(runScope, limits.setupCall); };

  auto created = browser->CreateHiddenTarget(step(), "about:blank");
  if (!created.ok()) return Error::Wrap(created.error(), "create hidden tab");
  const std::string targetId = created->targetId;

  if (Error e = browser->client.target.activateTarget(step(), targetId); e) {
    logfacade::Warnf("webm encoder: failed to activate target: %v", e);
  }

  auto closeTab = [&] { ignore(browser->client.target.closeTarget(step(), targetId)); };

  auto tabResult = NewHolderForPage(step(), browserEndpoint, targetId);
  if (!tabResult.ok()) {
    closeTab();
    return Error::Wrap(tabResult.error(), "connect CDP to hidden tab");
  }
  std::shared_ptr<cdpclient::Holder> tab = std::move(tabResult).value();
  // The tab's connection goes before the tab itself.
  auto undo = [&](const Error& e, std::string_view phrase) {
    ignore(cdpclient::Holder::Close(tab));
    closeTab();
    return Error::Wrap(e, phrase);
  };

  if (Error e = tab->client.runtime.enable(step()); e) return undo(e, "enable Runtime on hidden tab");
  if (Error e = tab->client.runtime.addBinding(step(), kBindingName); e) return undo(e, "add runtime binding");
  // Made under the run scope itself: a deadline here would end the chunk path
  // in the middle of the recording.
  std::shared_ptr<cdpclient::BindingCalledSubscription> bindings = tab->client.runtime.subscribeBindingCalled(runScope);
  // A subscription on a connection that has closed, or under a scope that
  // has ended, exists but will never see a call.
  if (Error e = tab->conn->closingError(); e) return undo(e, "subscribe to BindingCalled");
  if (Error e = runScope->err(); e) return undo(e, "subscribe to BindingCalled");

  auto chunks = std::make_shared<ChunkQueue>(1);
  // Detached: the entry point waits only for the standard-output writer, so
  // the recorder's clean-up may still run when the process ends (through
  // _exit, which runs no destructor under it). Everything it touches is
  // owned by the shared pointers handed to it.
  std::thread(runWebMRecorder, runScope, browser, targetId, tab, std::string(kBindingName), bindings, frames, chunks)
      .detach();
  return chunks;
}

void runWebMRecorder(ScopePtr runScope, std::shared_ptr<cdpclient::Holder> browser, std::string targetId,
                     std::shared_ptr<cdpclient::Holder> tab, std::string bindingName,
                     std::shared_ptr<cdpclient::BindingCalledSubscription> bindings,
                     std::shared_ptr<PageFrameQueue> frames, std::shared_ptr<ChunkQueue> chunks) {
  const RecorderLimits limits = currentLimits();
  auto quit = std::make_shared<Signal>();
  auto finalChunks = std::make_shared<Signal>();
  auto payloads = std::make_shared<core::Queue<std::string>>(1);

  // The listener and the decoder; the clean-up joins both before it closes
  // the tab, so neither outlives the connection it reads.
  std::thread listener(bindingListener, bindings, bindingName, quit, payloads);
  std::thread decoder(chunkDecoder, quit, payloads, chunks, finalChunks);

  std::string controller;  // the page's controller object, once started
  bool endedEarly = false;
  for (;;) {
    FrameRecord record;
    core::RecvStatus got = frames->receive(record, runScope.get());
    if (got == core::RecvStatus::Closed) break;
    if (got == core::RecvStatus::Stopped) {
      endedEarly = true;
      break;
    }
    if (controller.empty()) {
      // Truncation toward zero; only the first frame sizes the canvas.
      auto width = static_cast<long>(std::trunc(record.metadata.deviceWidth));
      auto height = static_cast<long>(std::trunc(record.metadata.deviceHeight));
      auto started = initRecorderJS(Scope::WithTimeout(runScope, limits.scriptStart), *tab, bindingName, width, height);
      if (!started.ok()) {
        logfacade::Errorf("webm recorder: failed to init JS recorder: %v", started.error());
        endedEarly = true;
        break;
      }
      controller = std::move(started).value();
    }

    cdpclient::CallFunctionOnArgs call;
    call.functionDeclaration = kAddFrameFunction;
    call.objectId = controller;
    cdpclient::CallArgument argument;
    argument.writeValueSize = frameArgumentSize(record.data);
    argument.writeValue = [&record](std::string& out) { appendFrameArgumentJSON(record.data, out); };
    call.arguments.push_back(std::move(argument));
    call.awaitPromise = true;
    auto limit = frameCallLimit(limits, call.arguments.back().writeValueSize);
    auto sent = tab->client.runtime.callFunctionOn(Scope::WithTimeout(runScope, limit), call);
    const bool large = record.data.size() >= kLargeFrameBytes;
    call = {};
    record = {};
    // The request has gone and the frame is let go: what the allocator kept
    // of them goes back to the system, so the encoder's memory follows the
    // frames in flight, not the largest frame it has seen per thread.
    if (large) platform::releaseFreeMemory();
    if (!sent.ok()) {
      logfacade::Warnf("webm recorder: failed to send frame: %v", sent.error());
      endedEarly = true;
      break;
    }
  }

  if (!controller.empty()) {
    // Independent of the run scope: the stop must still reach the page when
    // the run is being cancelled.
    cdpclient::CallFunctionOnArgs stop;
    stop.functionDeclaration = kStopFunction;
    stop.objectId = controller;
    auto stopped = tab->client.runtime.callFunctionOn(Scope::WithTimeout(nullptr, limits.stopCall), stop);
    if (!stopped.ok()) logfacade::Warnf("webm recorder: failed to call stop(): %v", stopped.error());
    if (!finalChunks->waitFor(limits.finalChunks)) {
      logfacade::Warnf("webm recorder: timeout waiting for final chunks");
    }
    ignore(tab->client.runtime.releaseObject(Scope::WithTimeout(nullptr, limits.release), controller));
  }

  quit->close();
  listener.join();
  decoder.join();
  ignore(browser->client.target.closeTarget(Scope::WithTimeout(nullptr, limits.closeTab), targetId));
  ignore(cdpclient::Holder::Close(tab));

  // Nothing reads the page frame queue any more; keep taking records so the
  // main loop, and with it standard input, runs to its end.
  if (endedEarly) {
    while (frames->receive()) {
    }
  }
}

}  // namespace encoder
