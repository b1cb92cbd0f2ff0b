// The recording: a hidden tab of the browser, prepared by EncodeWebM, and the
// recorder that turns frame records into calls on the page's controller
// object and the page's binding calls back into WebM chunks.
//
//   page frame queue -> recorder loop -> Runtime.callFunctionOn(addFrame)
//   Runtime.bindingCalled -> binding listener -> payload queue
//   payload queue -> chunk decoder -> chunk queue -> standard-output writer
#pragma once

#include <memory>
#include <string>

#include "browser/cdp_client/holder.h"
#include "core/error/error.h"
#include "core/scope/scope.h"
#include "core/sync/queue.h"
#include "tools/encoder/frame.h"

namespace encoder {

// Decoded WebM pieces, each a buffer of its own, in arrival order.
using ChunkQueue = core::Queue<std::string>;

// The page function through which the page script sends its chunk messages.
inline constexpr const char* kBindingName = "sendWebMChunk";

// Opens a hidden tab on the browser behind `browser` (opened on
// `browserEndpoint`), connects to it, installs the binding and subscribes to
// its calls, then starts the recorder on a task of its own, which consumes
// `frames` until the queue is closed. Returns the chunk queue (capacity 1)
// that the recorder fills and closes. On failure nothing that it opened stays
// open, and the error names the step that failed.
core::Result<std::shared_ptr<ChunkQueue>> EncodeWebM(const core::ScopePtr& runScope,
                                                     const std::shared_ptr<cdpclient::Holder>& browser,
                                                     const std::string& browserEndpoint,
                                                     const std::shared_ptr<PageFrameQueue>& frames);

// Opens a holder on the tab's own endpoint.
core::Result<std::shared_ptr<cdpclient::Holder>> NewHolderForPage(const core::ScopePtr& scope,
                                                                  const std::string& browserEndpoint,
                                                                  const std::string& targetId);

// The tab's endpoint: the browser endpoint with its whole path replaced by
// "/devtools/page/<targetId>" (escaped as a path must be); scheme, user,
// host, port, query and fragment kept.
core::Result<std::string> BrowserWSToPageWS(const std::string& browserEndpoint, const std::string& targetId);

// Time limits of the calls that would otherwise wait for a browser that has
// stopped answering; each is a child of the run scope. The frame call's
// limit grows with the request: the browser inflates a compressed 30 MB
// request in about 19 s.
struct RecorderLimits {
  core::Clock::duration setupCall = std::chrono::seconds(10);
  core::Clock::duration scriptStart = std::chrono::seconds(10);
  core::Clock::duration frameCallBase = std::chrono::seconds(10);
  core::Clock::duration frameCallPerMiB = std::chrono::seconds(1);
  core::Clock::duration stopCall = std::chrono::seconds(5);
  core::Clock::duration finalChunks = std::chrono::seconds(5);
  core::Clock::duration release = std::chrono::seconds(5);
  core::Clock::duration closeTab = std::chrono::seconds(5);
};

// For tests: replaces the limits used by later recordings.
void setRecorderLimitsForTesting(const RecorderLimits& limits);

// The recorder; EncodeWebM starts it on a task of its own. Consumes `frames`
// until it is closed, whatever happens to the recording, so that standard
// input is always read to its end.
void runWebMRecorder(core::ScopePtr runScope, std::shared_ptr<cdpclient::Holder> browser, std::string targetId,
                     std::shared_ptr<cdpclient::Holder> tab, std::string bindingName,
                     std::shared_ptr<cdpclient::BindingCalledSubscription> bindings,
                     std::shared_ptr<PageFrameQueue> frames, std::shared_ptr<ChunkQueue> chunks);

// The frame call's only argument, as JSON text: the data URL ("data:",
// "image/png" for data that starts with the PNG signature and is longer, else
// "image/jpeg", ";base64," and the base64 text) between double quotes. It
// holds the prefix and base64 characters only, so nothing in it needs
// escaping. Appended to `out`, which is the request itself: the frame's only
// text form. frameArgumentSize is the exact size appended.
std::size_t frameArgumentSize(const FrameBytes& data);
void appendFrameArgumentJSON(const FrameBytes& data, std::string& out);

// One decoded binding payload.
struct webmMessage {
  std::string Data;  // base64 text of one WebM piece
  bool Done = false;  // the page's media recorder has stopped
};

// Decodes a payload: members other than "data" and "done" are ignored, and a
// missing one leaves its field empty or false. Fails on text that is not a
// JSON object of that shape.
core::Result<webmMessage> decodeWebMMessage(std::string_view payload);

}  // namespace encoder
