// The recording: a hidden tab of the browser, prepared by EncodeWebM, and the
// recorder that turns frame records into calls on the page's controller
// object and the page's binding calls back into WebM chunks.
//
//   page frame queue -> recorder loop -> Runtime.callFunctionOn(addFrame)
//   Runtime.bindingCalled -> binding listener -> payload queue
//   payload queue -> chunk decoder -> chunk queue -> standard-output writer
#pragma once

#include <chrono>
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
// stopped answering. A limit that ends the recording must be reached only by
// a browser that will not answer again, so the set-up's calls, the script
// start and the frame calls (each a child of the run scope) allow a silence
// far longer than any pause of the machine or of the browser that the
// recording rides out (20 s of a stopped browser lose nothing). A dead
// browser or a closed tab ends its calls at once through the connection's
// close.
//
// The frame call adds the browser's own time for a large request: it
// inflates a compressed request in time that grows with the square of its
// size, and answers nothing on any connection meanwhile, so no probe can
// tell a busy browser from a stopped one (measured, one request at a time:
// 10 MiB 3.8 s, 20 MiB 15 s, 40 MiB 59 s, 67 MiB 153 s, 94 MiB 329 s, about
// 0.035 s per MiB squared). frameCallPerSquareMiB allows over four times it.
struct RecorderLimits {
  core::Clock::duration setupCall = std::chrono::seconds(60);
  core::Clock::duration scriptStart = std::chrono::seconds(60);
  core::Clock::duration frameCallBase = std::chrono::seconds(60);
  core::Clock::duration frameCallPerSquareMiB = std::chrono::milliseconds(160);
  // The stop sequence: the page's part of it has 5 s for the stop call and
  // 5 s more for the message marked done to arrive; the chunks that came
  // before it are then written however long the writer takes.
  core::Clock::duration stopCall = std::chrono::seconds(5);
  core::Clock::duration finalChunks = std::chrono::seconds(5);
  core::Clock::duration release = std::chrono::seconds(5);
  core::Clock::duration closeTab = std::chrono::seconds(5);
};

// For tests: replaces the limits used by later recordings.
void setRecorderLimitsForTesting(const RecorderLimits& limits);

// The recorder's start wrapper; EncodeWebM calls it last. Starts the
// recorder's three tasks, each on a thread of its own: the binding listener,
// the chunk decoder and the recorder loop, which consumes `frames` until it
// is closed, whatever happens to the recording, so that standard input is
// always read to its end. Fails when a thread cannot be started: whatever
// had started is stopped again and `chunks` is closed, while the tab, its
// connection and the subscription stay the caller's to close.
core::Error startWebMRecorder(core::ScopePtr runScope, std::shared_ptr<cdpclient::Holder> browser,
                              std::string targetId, std::shared_ptr<cdpclient::Holder> tab, std::string bindingName,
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
  // Set instead of Data when the page could not hand over a piece (its read
  // failed, or its send threw): what went wrong, as the page put it.
  std::string Error;
};

// Decodes a payload: members other than "data", "done" and "error" are
// ignored, and a missing one leaves its field empty or false. Fails on text
// that is not a JSON object of that shape.
core::Result<webmMessage> decodeWebMMessage(std::string_view payload);

}  // namespace encoder
