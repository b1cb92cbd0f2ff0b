#include "browser/cdp_client/permessage_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace cdpclient {

// zlib at level 1 with the run-length strategy, ending each message with a
// sync flush. A whole-buffer compressor (libdeflate) is no faster here and
// can only end a message with a final block: the browser takes one such
// message but does not reset its inflater after the end of a deflate
// stream, so it drops the connection on the next compressed message. The
// messages that matter are base64 text of PNG data, in which LZ77 finds
// almost nothing: searching for matches (zlib's default strategy) costs
// three times as long for a frame 3% larger, while runs and literals alone
// are as fast as libdeflate and as small.
struct MessageDeflater::Impl {
  z_stream zs{};
  bool ready = false;
};

MessageDeflater::MessageDeflater() : impl_(std::make_unique<Impl>()) {
  impl_->ready = deflateInit2(&impl_->zs, 1, Z_DEFLATED, -15, 8, Z_RLE) == Z_OK;
}

MessageDeflater::~MessageDeflater() {
  if (impl_->ready) deflateEnd(&impl_->zs);
}

core::Error MessageDeflater::compress(std::string_view in, std::string& out) {
  if (!impl_->ready) return core::Error::New("deflate: zlib could not be initialised");
  z_stream& zs = impl_->zs;
  // Every message on its own: the client promised no context takeover.
  deflateReset(&zs);
  // The sync flush adds at most an empty stored block and a few bits.
  out.resize(deflateBound(&zs, in.size()) + 16);
  std::size_t done = 0;
  auto* next = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t left = in.size();
  for (;;) {
    // zlib counts in uInt; feed large messages in slices.
    std::size_t slice = std::min<std::size_t>(left, 1u << 30);
    zs.next_in = const_cast<unsigned char*>(next);
    zs.avail_in = static_cast<uInt>(slice);
    bool last = slice == left;
    int rc;
    do {
      if (out.size() - done < 64) out.resize(out.size() + out.size() / 2 + 64);
      std::size_t room = std::min<std::size_t>(out.size() - done, 1u << 30);
      zs.next_out = reinterpret_cast<unsigned char*>(out.data() + done);
      zs.avail_out = static_cast<uInt>(room);
      rc = deflate(&zs, last ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      done += room - zs.avail_out;
      if (rc == Z_STREAM_ERROR) return core::Error::New("deflate: stream error");
    } while (zs.avail_out == 0 || zs.avail_in != 0);
    next += slice;
    left -= slice;
    if (last) break;
  }
  // The flush ends in 00 00 ff ff, which the receiver puts back itself.
  if (done < 4 || std::memcmp(out.data() + done - 4, "\x00\x00\xff\xff", 4) != 0) {
    return core::Error::New("deflate: output does not end in a sync flush");
  }
  out.resize(done - 4);
  return core::Error();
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

const core::Error& MessageInflater::OverLimit() {
  static const core::Error e = core::Error::New("inflate: output over the limit");
  return e;
}

core::Error MessageInflater::inflate(std::string_view payload, std::string& out, std::size_t limit) {
  if (!impl_->ready) return core::Error::New("inflate: zlib could not be initialised");
  z_stream& zs = impl_->zs;
  if (impl_->resetEachMessage) inflateReset(&zs);

  // The sender stripped the empty stored block that ends its flush; putting
  // it back lets inflate finish the message's last block.
  static const unsigned char tail[4] = {0x00, 0x00, 0xff, 0xff};
  std::size_t start = out.size();
  // Room is added in steps that start near the payload's size and double,
  // never past one byte more than the limit: a small payload that inflates
  // to gigabytes (a few hundred bytes of deflate per megabyte of zeros)
  // then costs no more memory than the limit allows. The extra byte tells
  // a message of exactly `limit` bytes from a longer one.
  std::size_t grow = std::min<std::size_t>(payload.size() * 3 + 256, 1u << 30);
  auto fail = [&](const core::Error& e) {
    out.resize(start);
    // A window kept across messages is lost with this one's output.
    inflateReset(&zs);
    return e;
  };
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
        std::size_t left = limit - (used - start);
        std::size_t room = left >= grow ? grow : left + 1;
        out.resize(used + room);
        zs.next_out = reinterpret_cast<unsigned char*>(out.data() + used);
        zs.avail_out = static_cast<uInt>(room);
        int rc = ::inflate(&zs, Z_SYNC_FLUSH);
        bool filled = zs.avail_out == 0;
        out.resize(used + (room - zs.avail_out));
        if (out.size() - start > limit) return fail(OverLimit());
        if (rc == Z_STREAM_END) {
          // A peer that ends the message with a final block: the stream is
          // complete and whatever follows (our tail) is padding.
          inflateReset(&zs);
          return core::Error();
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
          return fail(core::Error::New(std::string("inflate: ") + (zs.msg != nullptr ? zs.msg : "corrupt data")));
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
