#include "tools/encoder/run.h"

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "browser/cdp_client/holder.h"
#include "core/scope/scope.h"
#include "core/sync/signal.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/thread.h"
#include "tools/encoder/browser_launch.h"
#include "tools/encoder/frame.h"
#include "tools/encoder/png_splitter.h"
#include "tools/encoder/webm_encoder.h"

namespace encoder {
namespace {

// Clean-ups filed as the run reaches them, run last filed first on every way
// out of the run.
class Cleanups {
 public:
  Cleanups() = default;
  Cleanups(const Cleanups&) = delete;
  Cleanups& operator=(const Cleanups&) = delete;
  ~Cleanups() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) (*it)();
  }
  void file(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

// Writes each chunk as it arrives, and is done at the end of the chunks or
// at the first failed write (a reader that closed standard output). After a
// failed write it writes nothing more but keeps taking chunks until the end:
// the recording goes on until the end of input, and chunks left in the queue
// would hold up the decoder and pile up unbounded behind it.
void writeChunks(std::shared_ptr<ChunkQueue> chunks, std::shared_ptr<core::Signal> writerDone) {
  while (auto chunk = chunks->receive()) {
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(chunk->data()), chunk->size());
    if (platform::writeStandardOutput(bytes)) {
      writerDone->close();
      while (chunks->receive()) {
      }
      return;
    }
  }
  writerDone->close();
}

}  // namespace

int run() {
  std::string endpoint;
  std::optional<LaunchedBrowser> launched;
  core::ScopePtr runScope;
  std::shared_ptr<cdpclient::Holder> browser;
  // Declared after what its steps refer to, so it runs them while those live.
  Cleanups cleanups;

  if (auto given = platform::getEnv("OSKEL_BROWSER_WS_URL"); given && !given->empty()) {
    endpoint = *given;
  } else {
    auto started = launchPrivateHeadlessHalvex();
    if (!started.ok()) return 1;
    launched.emplace(std::move(started).value());
    endpoint = launched->endpoint();
  }
  // Kills the browser we started (its whole process group), reaps it and
  // removes its private profile.
  cleanups.file([&] {
    if (launched) launched->shutdown();
  });

  runScope = core::Scope::WithCancel(nullptr);
  cleanups.file([&] { runScope->cancel(); });

  auto opened = cdpclient::NewHolder(runScope, endpoint);
  if (!opened.ok()) return 1;
  browser = std::move(opened).value();
  cleanups.file([&] { cdpclient::Holder::Close(browser); });

  // A splitter that cannot start is a failure, not an empty input.
  auto splitter = splitPNGFrames(standardInputReader());
  if (!splitter.ok()) return 1;
  std::shared_ptr<FrameQueue> frames = std::move(splitter).value();
  auto pageFrames = std::make_shared<PageFrameQueue>(10);

  auto recording = EncodeWebM(runScope, browser, endpoint, pageFrames);
  if (!recording.ok()) return 1;

  auto writerDone = std::make_shared<core::Signal>();
  auto writer = platform::startThread(
      "writer", [chunks = std::move(recording).value(), writerDone] { writeChunks(chunks, writerDone); });
  if (!writer.ok()) return 1;
  // Detached: after a failed write it keeps draining the chunks until the
  // recorder closes them, which may be after the run has ended.
  writer->detach();

  // Back-pressure: a full page frame queue holds this loop, which holds the
  // splitter, which stops reading standard input. Nothing is dropped.
  while (auto frame = frames->receive()) {
    auto size = getPNGDimensions(frame->bytes);
    if (!size.ok()) continue;
    FrameRecord record;
    record.data = std::move(*frame);
    record.metadata.deviceWidth = static_cast<double>(size->width);
    record.metadata.deviceHeight = static_cast<double>(size->height);
    pageFrames->send(std::move(record));
  }
  pageFrames->close();
  writerDone->wait();
  return 0;
}

}  // namespace encoder

