// Cutting the PNG images that arrive back to back on standard input into
// frames. The input is a plain concatenation of PNG files with nothing
// between them (a stray newline after an image stays with that image), so a
// frame runs from one PNG signature to the next; the images are not parsed.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "core/error/error.h"
#include "platform/console.h"
#include "tools/encoder/frame.h"

namespace encoder {

// The eight bytes every PNG file starts with. The splitter cuts on it, the
// header check demands it, and the recorder picks the image type by it.
inline constexpr std::array<uint8_t, 8> kPNGSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Whether `data` begins with the PNG signature.
bool startsWithPNGSignature(std::span<const uint8_t> data);

// A source of bytes for the splitter: one read of at most buffer.size()
// bytes, with the outcome as readStandardInput gives it (a count, and the
// end or an error). Used by one thread at a time.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual platform::ReadResult read(std::span<uint8_t> buffer) = 0;
};

// The process's standard input as a ByteReader.
std::unique_ptr<ByteReader> standardInputReader();

// Starts the splitter task on its own thread and returns at once with the
// frame queue (capacity 5) it fills. The task reads `reader` until the end
// or a read error, which it treats alike and does not report; an image cut
// short by the end is still handed on when it has at least its signature.
// Then it closes the queue. Bytes before the first signature are dropped.
// Besides a full queue, large frames held by their consumers hold it back:
// each has a storage block of its own, and it makes no new block while
// thirteen are alive (frames that share blocks never come near that).
// Nothing stops the task early: it is meant to end with the input, or with
// the process. Fails when the thread cannot be started; nothing has been
// read then.
core::Result<std::shared_ptr<FrameQueue>> splitPNGFrames(std::unique_ptr<ByteReader> reader);

// The splitter task itself, on the calling thread: cuts everything `reader`
// gives into `frames`, waiting while the queue is full or too many large
// frames are alive, then closes it.
void runPNGSplitter(ByteReader& reader, FrameQueue& frames);

struct PNGDimensions {
  uint32_t width = 0;
  uint32_t height = 0;
};

// The image size from a PNG's header. Fails with "png data too short" under
// 24 bytes, "invalid png magic" without the signature, "first chunk is not
// IHDR", and "invalid png dimensions WxH" when the width or the height lies
// outside the PNG range of 1 to 2^31-1: a canvas of width or height 0 never
// yields a frame, and one of 2^31 or more is ignored by the page. Nothing
// else is checked.
core::Result<PNGDimensions> getPNGDimensions(std::span<const uint8_t> data);

// Whether an image can hold transparent pixels: a PNG with an alpha channel
// in its colour type or a tRNS chunk before its image data. Data that is
// not a PNG (the recorder sends it as a JPEG) holds none; a PNG cut short
// before that can be told counts as transparent.
bool imageMayBeTransparent(std::span<const uint8_t> data);

}  // namespace encoder
