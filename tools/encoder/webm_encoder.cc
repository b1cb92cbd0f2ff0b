#include "tools/encoder/webm_encoder.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/json.hpp>
#include <boost/url.hpp>

#include "core/base64/base64.h"
#include "core/sync/signal.h"
#include "log/log.h"
#include "platform/memory.h"
#include "platform/thread.h"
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

// The page answers once it has room for the next frame, so that the next
// request travels while the frames before it are drawn and encoded (see the
// page script).
constexpr std::string_view kAddFrameFunction = "function(dataURL) { return this.addFrame(dataURL); }";
// The page answers once the frames queued before the stop are in the
// recording and its media recorder has been told to stop, so the wait for
// the final chunks that follows is the page's delivery alone.
constexpr std::string_view kStopFunction = "function() { return this.stop(); }";

// Frames from this size on hand their memory back once sent; for smaller ones
// the allocator's reuse is worth more than the pages.
constexpr std::size_t kLargeFrameBytes = 1 << 20;

// Ignores the result of a clean-up step on purpose.
void ignore(const Error&) {}

std::string_view frameImageType(const FrameBytes& data) {
  // A bare signature holds no image: it goes out like any data that is not a PNG.
  return data.size() > kPNGSignature.size() && startsWithPNGSignature(data.bytes) ? "image/png" : "image/jpeg";
}

core::Clock::duration frameCallLimit(const RecorderLimits& limits, std::size_t requestBytes) {
  const double mib = static_cast<double>(requestBytes) / (1024.0 * 1024.0);
  return limits.frameCallBase +
         std::chrono::duration_cast<core::Clock::duration>(limits.frameCallPerSquareMiB * (mib * mib));
}

// A binding payload on its way from the listener to the decoder: the decoded
// message, or nothing for a payload that did not decode.
using Payload = std::optional<webmMessage>;

// What the recorder's three tasks share. Each signal and queue is closed by
// the one party named beside it.
struct Recorder {
  Signal quit;              // the clean-up
  Signal lastPayload;       // the listener: it holds the last payload that will be written
  Signal finalChunks;       // the decoder, when it ends
  core::Queue<Payload> payloads{1};  // the listener
  std::thread listener;
  std::thread decoder;
};

// The message after which the decoder ends: marked done, a page's report of
// a lost piece, or one that does not decode.
bool endsTheChunks(const Payload& p) { return !p || p->Done || !p->Error.empty(); }

// Takes every call of our binding off the subscription as it arrives and
// keeps it, in arrival order, until the decoder takes it. Receiving does not
// wait for the decoder, so the last message is seen the moment the page
// sends it, however far behind the standard-output writer is; the backlog is
// what the writer has yet to write, and no more than the subscription would
// otherwise hold. Stops receiving after the last message that will be
// written, or when the subscription ends, and closes `lastPayload` then.
// Ends once it has handed everything on, or when the quit signal closes.
void bindingListener(std::shared_ptr<cdpclient::BindingCalledSubscription> bindings, std::string bindingName,
                     std::shared_ptr<Recorder> r) {
  std::deque<Payload> backlog;
  bool receiving = true;
  while (!r->quit.isClosed()) {
    if (!backlog.empty() && r->payloads.trySend(backlog.front())) {
      backlog.pop_front();
      continue;
    }
    if (!receiving && backlog.empty()) break;
    const int ready = core::waitAny({&r->quit, receiving ? &bindings->readiness() : nullptr,
                                     backlog.empty() ? nullptr : &r->payloads.sendable()});
    if (ready != 1) continue;
    auto event = bindings->receive();
    if (!event.ok()) {
      receiving = false;
      r->lastPayload.close();
      continue;
    }
    if (event->name != bindingName) continue;
    auto message = decodeWebMMessage(event->payload);
    backlog.push_back(message.ok() ? Payload(std::move(message).value()) : std::nullopt);
    if (endsTheChunks(backlog.back())) {
      receiving = false;
      r->lastPayload.close();
    }
  }
  r->lastPayload.close();
  r->payloads.close();
}

// Turns payloads into chunks until the piece marked done, a malformed
// payload, the end of the payloads or the quit signal. A malformed payload
// just ends the output after the last good chunk, without a log line; a
// piece that the page reports lost ends it too, since everything after it
// would be written with a hole before it, and is logged.
void chunkDecoder(std::shared_ptr<Recorder> r, std::shared_ptr<ChunkQueue> chunks) {
  for (;;) {
    Payload message;
    if (r->payloads.receive(message, &r->quit) != core::RecvStatus::Item) break;
    if (!message) break;
    if (!message->Error.empty()) {
      logfacade::Warnf("webm recorder: page lost a chunk: %s", message->Error);
      break;
    }
    if (!message->Data.empty()) {
      auto bytes = core::base64::decode(message->Data);
      if (!bytes.ok()) break;
      if (chunks->send(std::move(bytes).value(), &r->quit) != core::SendStatus::Sent) break;
    }
    if (message->Done) break;
  }
  r->finalChunks.close();
  chunks->close();
}

// The recorder loop, then the stop sequence and the clean-up. Runs on the
// thread that startWebMRecorder starts for it.
void runWebMRecorder(ScopePtr runScope, std::shared_ptr<cdpclient::Holder> browser, std::string targetId,
                     std::shared_ptr<cdpclient::Holder> tab, std::string bindingName,
                     std::shared_ptr<PageFrameQueue> frames, std::shared_ptr<Recorder> r) {
  const RecorderLimits limits = currentLimits();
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
      // Opaque frames get an opaque canvas, and the video no alpha plane.
      // Later frames are drawn over the ones before them either way, so a
      // transparent one after an opaque first frame shows what lies under it.
      const bool alpha = imageMayBeTransparent(record.data.bytes);
      auto started = initRecorderJS(Scope::WithTimeout(runScope, limits.scriptStart), *tab, bindingName, width, height,
                                    alpha);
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
    const bool large = record.data.size() >= kLargeFrameBytes;
    // From here on the request is the frame's only form: the bytes go while
    // the call waits for the page, which may be a frame's decoding long.
    argument.writeValue = [&record](std::string& out) {
      appendFrameArgumentJSON(record.data, out);
      record.data = {};
    };
    call.arguments.push_back(std::move(argument));
    call.awaitPromise = true;
    auto limit = frameCallLimit(limits, call.arguments.back().writeValueSize);
    auto sent = tab->client.runtime.callFunctionOn(Scope::WithTimeout(runScope, limit), call);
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
    stop.awaitPromise = true;
    auto stopped = tab->client.runtime.callFunctionOn(Scope::WithTimeout(nullptr, limits.stopCall), stop);
    if (!stopped.ok()) logfacade::Warnf("webm recorder: failed to call stop(): %v", stopped.error());
    // The time limit is the page's: once its last message has arrived, the
    // chunks before it are written at whatever pace the reader of standard
    // output keeps (a writer that failed discards them at once).
    if (core::waitAny({&r->lastPayload, &r->finalChunks}, core::Clock::now() + limits.finalChunks) < 0) {
      logfacade::Warnf("webm recorder: timeout waiting for final chunks");
    } else {
      r->finalChunks.wait();
    }
    ignore(tab->client.runtime.releaseObject(Scope::WithTimeout(nullptr, limits.release), controller));
  }

  r->quit.close();
  r->listener.join();
  r->decoder.join();
  ignore(browser->client.target.closeTarget(Scope::WithTimeout(nullptr, limits.closeTab), targetId));
  ignore(cdpclient::Holder::Close(tab));

  // Nothing reads the page frame queue any more; keep taking records so the
  // main loop, and with it standard input, runs to its end.
  if (endedEarly) {
    while (frames->receive()) {
    }
  }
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
  if (const auto* error = object->if_contains("error"); error != nullptr && !error->is_null()) {
    if (!error->is_string()) return core::Error::New("decode chunk message: error is not a string");
    m.Error = std::string(error->as_string());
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
  if (Error e = startWebMRecorder(runScope, browser, targetId, tab, std::string(kBindingName), bindings, frames,
                                  chunks);
      e) {
    return undo(e, "start recorder");
  }
  return chunks;
}

core::Error startWebMRecorder(ScopePtr runScope, std::shared_ptr<cdpclient::Holder> browser, std::string targetId,
                              std::shared_ptr<cdpclient::Holder> tab, std::string bindingName,
                              std::shared_ptr<cdpclient::BindingCalledSubscription> bindings,
                              std::shared_ptr<PageFrameQueue> frames, std::shared_ptr<ChunkQueue> chunks) {
  auto r = std::make_shared<Recorder>();
  // The listener and the decoder; the clean-up joins both before it closes
  // the tab, so neither outlives the connection it reads.
  auto listener =
      platform::startThread("binding listener", [bindings, bindingName, r] { bindingListener(bindings, bindingName, r); });
  if (!listener.ok()) {
    chunks->close();
    return listener.error();
  }
  r->listener = std::move(listener).value();
  auto decoder = platform::startThread("chunk decoder", [r, chunks] { chunkDecoder(r, chunks); });
  if (!decoder.ok()) {
    r->quit.close();
    r->listener.join();
    chunks->close();
    return decoder.error();
  }
  r->decoder = std::move(decoder).value();
  auto loop = platform::startThread("recorder", [runScope, browser, targetId, tab, bindingName, frames, r] {
    runWebMRecorder(runScope, browser, targetId, tab, bindingName, frames, r);
  });
  if (!loop.ok()) {
    r->quit.close();
    r->listener.join();
    r->decoder.join();
    return loop.error();
  }
  // Detached: the entry point waits only for the standard-output writer, so
  // the recorder's clean-up may still run when the process ends (through
  // _exit, which runs no destructor under it). Everything it touches is
  // owned by the shared pointers handed to it.
  loop->detach();
  return Error();
}

}  // namespace encoder
