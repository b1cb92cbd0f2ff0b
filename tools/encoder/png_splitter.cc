#include "tools/encoder/png_splitter.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/format/format.h"
#include "core/sync/waitable.h"
#include "platform/thread.h"

namespace encoder {
namespace {

constexpr std::size_t kReadSize = 65536;
constexpr std::size_t kFrameQueueCapacity = 5;
// Room for several typical frames, so that most frames share a block.
constexpr std::size_t kMinBlockSize = 4 << 20;
// Frames from this size on get a block each: few of them would share one,
// and a shared block stays whole until its last frame is let go.
constexpr std::size_t kOwnBlockFrameSize = 1 << 20;
// Blocks alive at once: the block being filled and those that frames handed
// out still hold. Small frames never come near it (the queues hold under 20
// of them, a few blocks' worth); large frames have a block each, so it
// keeps at most twelve of them in flight besides the one being read,
// instead of all that the queues and the hands between them take. With the
// request and its compressed form beside them, the encoder then holds less
// than sixteen frames' worth.
constexpr std::size_t kMaxLiveBlocks = 13;
constexpr std::size_t kSigSize = kPNGSignature.size();

class StandardInputReader final : public ByteReader {
 public:
  platform::ReadResult read(std::span<uint8_t> buffer) override { return platform::readStandardInput(buffer); }
};

// The first signature in [from, size) of `data`, or `size` when none starts
// there. memchr finds candidates for the first byte at memory speed; the
// first byte occurs only once in the signature, so a miss can resume right
// after the candidate.
std::size_t findSignature(const uint8_t* data, std::size_t from, std::size_t size) {
  while (from + kSigSize <= size) {
    const void* hit = std::memchr(data + from, kPNGSignature[0], size - kSigSize + 1 - from);
    if (hit == nullptr) break;
    std::size_t at = static_cast<std::size_t>(static_cast<const uint8_t*>(hit) - data);
    if (std::memcmp(data + at + 1, kPNGSignature.data() + 1, kSigSize - 1) == 0) return at;
    from = at + 1;
  }
  return size;
}

// The count of blocks alive, shared by the splitter and every block. A block
// counts itself out when its last frame lets it go, on whatever thread that
// is; the splitter waits for room before it makes a new one.
//
// It also keeps the memory of one shared block that was let go, for the
// next: such a block is larger than what the C library serves from its heap,
// so a new one is mapped afresh, at a page fault per 4 KiB written.
class LiveBlocks final : public core::Waitable {
 public:
  bool ready() const override { return count_.load(std::memory_order_acquire) < kMaxLiveBlocks; }
  void add() { count_.fetch_add(1, std::memory_order_acq_rel); }
  void remove() {
    count_.fetch_sub(1, std::memory_order_acq_rel);
    wakeWatchers();
  }
  // Memory for a block of `capacity` bytes: the kept one when it fits.
  std::unique_ptr<uint8_t[]> memoryFor(std::size_t capacity) {
    if (capacity == kMinBlockSize) {
      std::lock_guard lock(spareMu_);
      if (spare_) return std::move(spare_);
    }
    return std::make_unique_for_overwrite<uint8_t[]>(capacity);
  }
  // Takes back the memory of a block let go, and keeps it or frees it
  // before returning; all but one shared block's goes back to the system.
  void giveBack(std::unique_ptr<uint8_t[]> bytes, std::size_t capacity) {
    if (capacity != kMinBlockSize) return;
    std::lock_guard lock(spareMu_);
    if (!spare_) spare_ = std::move(bytes);
  }

 private:
  std::atomic<std::size_t> count_{0};
  std::mutex spareMu_;
  std::unique_ptr<uint8_t[]> spare_;
};

class Block {
 public:
  Block(std::size_t capacity, std::shared_ptr<LiveBlocks> live)
      : bytes_(live->memoryFor(capacity)), capacity_(capacity), live_(std::move(live)) {
    live_->add();
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  // The memory goes before the count drops, so that a splitter let through
  // by it never holds one block more than the limit and the kept one.
  ~Block() {
    live_->giveBack(std::move(bytes_), capacity_);
    live_->remove();
  }
  uint8_t* bytes() const { return bytes_.get(); }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  std::size_t capacity_;
  std::shared_ptr<LiveBlocks> live_;
};

// The bytes not yet handed on, kept at the tail of a block that frames
// already handed on may share. Bytes are only ever appended behind them; a
// block is never written where a frame views it. When a block is full the
// pending bytes move to a new one, and the old block lives on as long as a
// frame refers to it, the pending bytes' old copy with it. Small frames
// share blocks of kMinBlockSize. A large frame gets a block of its own, sized
// as the last frame foretells it with a little room for what follows, so
// that the dead copy such a block keeps is only the start of the next frame
// that fitted into that room. A frame that outgrows its block grows it by
// half, so that cutting it stays linear. A new block waits while
// kMaxLiveBlocks are alive.
class Pending {
 public:
  const uint8_t* data() const { return block_ ? block_->bytes() + start_ : nullptr; }
  std::size_t size() const { return end_ - start_; }
  bool startsWithSignature() const { return startsWithPNGSignature({data(), size()}); }

  void append(const uint8_t* bytes, std::size_t n) {
    if (end_ + n > capacity_) {
      std::size_t need = size() + n;
      std::size_t capacity = lastFrame_ >= kOwnBlockFrameSize ? lastFrame_ + lastFrame_ / 16 + 2 * kReadSize
                                                              : kMinBlockSize;
      capacity = std::max(capacity, need + need / 2);
      // No stop: the frames in flight are let go by their consumers, who
      // take every frame until the end.
      core::waitAny({live_.get()});
      auto block = std::make_shared<Block>(capacity, live_);
      if (size() > 0) std::memcpy(block->bytes(), data(), size());
      block_ = std::move(block);
      capacity_ = capacity;
      end_ = size();
      start_ = 0;
    }
    std::memcpy(block_->bytes() + end_, bytes, n);
    end_ += n;
  }

  void drop(std::size_t n) { start_ += n; }

  // Hands the first `n` pending bytes out as a frame and removes them.
  FrameBytes take(std::size_t n) {
    FrameBytes frame{block_, std::span<const uint8_t>(data(), n)};
    start_ += n;
    lastFrame_ = n;
    return frame;
  }

 private:
  std::shared_ptr<LiveBlocks> live_ = std::make_shared<LiveBlocks>();
  std::shared_ptr<Block> block_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t lastFrame_ = 0;  // the size of the frame handed out last
};

}  // namespace

std::unique_ptr<ByteReader> standardInputReader() { return std::make_unique<StandardInputReader>(); }

void runPNGSplitter(ByteReader& reader, FrameQueue& frames) {
  std::vector<uint8_t> buffer(kReadSize);
  Pending pending;
  // How far into a frame in progress the search for the next signature has
  // got. The next search starts a signature's length short of it, so that a
  // signature split across reads is found without scanning anything twice.
  std::size_t searched = 0;
  for (;;) {
    platform::ReadResult r = reader.read(buffer);
    // Bytes that came with the end or an error still count.
    if (r.count > 0) {
      pending.append(buffer.data(), r.count);
      for (;;) {
        if (!pending.startsWithSignature()) {
          std::size_t at = findSignature(pending.data(), 0, pending.size());
          if (at == pending.size()) {
            // Whatever is kept could still be the start of a signature.
            if (pending.size() > kSigSize - 1) pending.drop(pending.size() - (kSigSize - 1));
            break;
          }
          pending.drop(at);
          searched = 0;
        }
        std::size_t from = std::max<std::size_t>(1, searched > kSigSize - 1 ? searched - (kSigSize - 1) : 0);
        std::size_t next = findSignature(pending.data(), from, pending.size());
        if (next == pending.size()) {
          searched = pending.size();
          break;
        }
        // No stop: a full queue holds the splitter back, and nothing is dropped.
        frames.send(pending.take(next));
        searched = 0;
      }
    }
    if (r.end || r.error) break;
  }
  if (pending.startsWithSignature()) frames.send(pending.take(pending.size()));
  frames.close();
}

core::Result<std::shared_ptr<FrameQueue>> splitPNGFrames(std::unique_ptr<ByteReader> reader) {
  auto frames = std::make_shared<FrameQueue>(kFrameQueueCapacity);
  std::shared_ptr<ByteReader> source = std::move(reader);
  auto started = platform::startThread("splitter", [source, frames] { runPNGSplitter(*source, *frames); });
  if (!started.ok()) return started.error();
  // Detached, never joined: the task may sit in a read of standard input
  // when the run ends, and nothing can cut that read short. It touches only
  // what it owns (the reader) or shares (the queue), so the process may end
  // under it at any moment.
  started->detach();
  return frames;
}

namespace {

// The four bytes at `at`, most significant first, as PNG stores numbers.
uint32_t bigEndian32(std::span<const uint8_t> data, std::size_t at) {
  return uint32_t{data[at]} << 24 | uint32_t{data[at + 1]} << 16 | uint32_t{data[at + 2]} << 8 | uint32_t{data[at + 3]};
}

}  // namespace

bool startsWithPNGSignature(std::span<const uint8_t> data) {
  return data.size() >= kSigSize && std::memcmp(data.data(), kPNGSignature.data(), kSigSize) == 0;
}

core::Result<PNGDimensions> getPNGDimensions(std::span<const uint8_t> data) {
  if (data.size() < 24) return core::Error::New("png data too short");
  if (!startsWithPNGSignature(data)) return core::Error::New("invalid png magic");
  if (std::memcmp(data.data() + 12, "IHDR", 4) != 0) return core::Error::New("first chunk is not IHDR");
  const uint32_t width = bigEndian32(data, 16);
  const uint32_t height = bigEndian32(data, 20);
  constexpr uint32_t kMaxDimension = 0x7fffffff;
  if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension) {
    return core::errorf("invalid png dimensions %dx%d", width, height);
  }
  return PNGDimensions{width, height};
}

bool imageMayBeTransparent(std::span<const uint8_t> data) {
  if (!startsWithPNGSignature(data)) return false;
  // IHDR's colour type: 4 is grey with alpha, 6 is RGB with alpha.
  constexpr std::size_t kColourType = 25;
  if (data.size() <= kColourType) return true;
  if (data[kColourType] == 4 || data[kColourType] == 6) return true;
  // A tRNS chunk comes before the first IDAT; walk the chunk headers.
  std::size_t at = kSigSize;
  while (data.size() - at >= 8) {
    const uint64_t length = bigEndian32(data, at);
    auto typeIs = [&](const char* type) { return std::memcmp(data.data() + at + 4, type, 4) == 0; };
    if (typeIs("tRNS")) return true;
    if (typeIs("IDAT") || typeIs("IEND")) return false;
    // Length, type, data and CRC.
    if (length + 12 > data.size() - at) return true;
    at += static_cast<std::size_t>(length) + 12;
  }
  return true;
}

}  // namespace encoder
