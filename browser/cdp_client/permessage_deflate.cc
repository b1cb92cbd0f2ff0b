#include "browser/cdp_client/permessage_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>

namespace cdpclient {

// libdeflate rather than zlib for the outgoing side: on 4 MB of base64 text
// it compresses several times faster at level 1 (see the perftest), and
// messages go out whole anyway, so its lack of streaming costs nothing.
struct MessageDeflater::Impl {
  libdeflate_compressor* compressor = nullptr;
};

MessageDeflater::MessageDeflater() : impl_(std::make_unique<Impl>()) {
  impl_->compressor = libdeflate_alloc_compressor(1);
}

MessageDeflater::~MessageDeflater() {
  if (impl_->compressor != nullptr) libdeflate_free_compressor(impl_->compressor);
}

void MessageDeflater::compress(std::string_view in, std::string& out, std::size_t reserveFront) {
  std::size_t bound = libdeflate_deflate_compress_bound(impl_->compressor, in.size());
  // resize_and_overwrite would skip zero-filling, but g++ 12's library lacks
  // it; the fill of a buffer that is written next costs little beside deflate.
  out.resize(reserveFront + bound);
  std::size_t n = libdeflate_deflate_compress(impl_->compressor, in.data(), in.size(),
                                              out.data() + reserveFront, bound);
  // The bound makes a zero return impossible; it would mean a broken library.
  out.resize(reserveFront + n);
}

struct MessageInflater::Impl {
  z_stream zs{};
  bool ready = false;
  bool resetEachMessage = true;
};

MessageInflater::MessageInflater(bool resetEachMessage) : impl_(std::make_unique<Impl>()) {
  impl_->resetEachMessage = resetEachMessage;
  impl_->ready = inflateInit2(&impl_->zs, -15) == Z_OK;
}

MessageInflater::~MessageInflater() {
  if (impl_->ready) inflateEnd(&impl_->zs);
}

core::Error MessageInflater::inflate(std::string_view payload, std::string& out) {
  if (!impl_->ready) return core::Error::New("inflate: zlib could not be initialised");
  z_stream& zs = impl_->zs;
  if (impl_->resetEachMessage) inflateReset(&zs);

  // The sender stripped the empty stored block that ends its flush; putting
  // it back lets inflate finish the message's last block.
  static const unsigned char tail[4] = {0x00, 0x00, 0xff, 0xff};
  std::size_t start = out.size();
  std::size_t grow = std::min<std::size_t>(payload.size() * 3 + 256, 1u << 30);
  for (int part = 0; part < 2; ++part) {
    const unsigned char* src = part == 0 ? reinterpret_cast<const unsigned char*>(payload.data()) : tail;
    std::size_t srcLen = part == 0 ? payload.size() : sizeof tail;
    // zlib counts input in uInt; feed large payloads in slices.
    while (srcLen > 0) {
      std::size_t slice = srcLen > (1u << 30) ? (1u << 30) : srcLen;
      zs.next_in = const_cast<unsigned char*>(src);
      zs.avail_in = static_cast<uInt>(slice);
      for (;;) {
        std::size_t used = out.size();
        out.resize(used + grow);
        zs.next_out = reinterpret_cast<unsigned char*>(out.data() + used);
        zs.avail_out = static_cast<uInt>(grow);
        int rc = ::inflate(&zs, Z_SYNC_FLUSH);
        bool filled = zs.avail_out == 0;
        out.resize(used + (grow - zs.avail_out));
        if (rc == Z_STREAM_END) {
          // A peer that ends the message with a final block: the stream is
          // complete and whatever follows (our tail) is padding.
          inflateReset(&zs);
          return core::Error();
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
          out.resize(start);
          return core::Error::New(std::string("inflate: ") + (zs.msg != nullptr ? zs.msg : "corrupt data"));
        }
        // Done with this input once inflate stopped for want of input rather
        // than for want of room.
        if (!filled) break;
        if (grow < (1u << 30)) grow *= 2;
      }
      src += slice;
      srcLen -= slice;
    }
  }
  return core::Error();
}

}  // namespace cdpclient
