// The frame record: one PNG frame on its way from the main loop to the
// recorder. It has the shape of the protocol's screencast frame parameters,
// but it is never serialised; only the first frame's size is used.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/sync/queue.h"

namespace encoder {

// A frame's bytes: a read-only view into storage that the splitter shares
// with the frames cut from the same buffer. The storage lives as long as any
// frame that views it.
struct FrameBytes {
  std::shared_ptr<const void> storage;
  std::span<const uint8_t> bytes;

  std::size_t size() const { return bytes.size(); }
  const uint8_t* data() const { return bytes.data(); }
};

struct FrameMetadata {
  double offsetTop = 0;
  double pageScaleFactor = 0;
  double deviceWidth = 0;
  double deviceHeight = 0;
  double scrollOffsetX = 0;
  double scrollOffsetY = 0;
  double timestamp = 0;
};

struct FrameRecord {
  FrameBytes data;
  FrameMetadata metadata;
  int64_t sessionId = 0;
};

using FrameQueue = core::Queue<FrameBytes>;      // splitter -> main loop, capacity 5
using PageFrameQueue = core::Queue<FrameRecord>;  // main loop -> recorder, capacity 10

}  // namespace encoder
