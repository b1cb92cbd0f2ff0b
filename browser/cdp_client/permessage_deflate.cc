#include "browser/cdp_client/permessage_deflate.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/format/format.h"

namespace cdpclient {

// ISA-L's deflate at level 1 (level 0 for small messages, see below),
// ending each message with a sync flush. Level 1 is four to five times as
// fast as zlib's level 1 on these messages (base64 text of PNG data, in
// which zlib's run-length strategy was its fastest) and its output is as
// small as zlib's default strategy. A whole-buffer compressor (libdeflate)
// would be fast too, but can only end a message with a final block: the
// browser takes one such message and does not reset its inflater after the
// end of a deflate stream, so it drops the connection on the next
// compressed message.
namespace {

// Messages below this size go through ISA-L's level 0 with the code table
// below instead of level 1. On frame requests of test-pattern PNGs (20 to
// 60 KB of base64) that is a quarter faster, as level 1 builds a code table
// for every block, at about a tenth more output; on incompressible data
// level 0 is the slower one (about 250 against 350 MB/s), which shows on
// large frames, where most of the time goes.
constexpr std::size_t kTableLevelLimit = 256 * 1024;

// A code table for base64 text inside JSON, built once: the base64
// alphabet and the JSON around it weigh most, every other literal, length
// and distance a little. ISA-L's tables give every symbol a code, so any
// message can be written.
const isal_hufftables& base64TextTable() {
  static const isal_hufftables table = [] {
    isal_huff_histogram histogram{};
    const std::string_view common = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\"{}:,";
    for (char c : common) histogram.lit_len_histogram[static_cast<unsigned char>(c)] = 1000;
    for (auto& n : histogram.lit_len_histogram) n += 1;
    for (auto& n : histogram.dist_histogram) n += 1;
    isal_hufftables t;
    isal_create_hufftables(&t, &histogram);
    return t;
  }();
  return table;
}

}  // namespace

struct MessageDeflater::Impl {
  isal_zstream zs{};
  // Level 1's working memory (about 280 KB), kept between messages.
  std::vector<uint8_t> levelBuffer = std::vector<uint8_t>(ISAL_DEF_LVL1_DEFAULT);
};

MessageDeflater::MessageDeflater() : impl_(std::make_unique<Impl>()) {}

MessageDeflater::~MessageDeflater() = default;

core::Error MessageDeflater::compress(std::string_view in, std::string& out) {
  isal_zstream& zs = impl_->zs;
  // Every message on its own: the client promised no context takeover.
  isal_deflate_init(&zs);
  if (in.size() < kTableLevelLimit) {
    zs.level = 0;
    // ISA-L only reads the table.
    zs.hufftables = const_cast<isal_hufftables*>(&base64TextTable());
  } else {
    zs.level = 1;
    zs.level_buf = impl_->levelBuffer.data();
    zs.level_buf_size = static_cast<uint32_t>(impl_->levelBuffer.size());
  }
  // Raw deflate, which is what per-message compression carries.
  zs.gzip_flag = IGZIP_DEFLATE;
  zs.end_of_stream = 0;
  // Data that does not compress comes out a little larger; the loop below
  // grows the buffer when even that is not enough.
  out.resize(in.size() + in.size() / 16 + 256);
  std::size_t done = 0;
  auto* next = reinterpret_cast<const uint8_t*>(in.data());
  std::size_t left = in.size();
  for (;;) {
    // ISA-L counts in 32 bits; feed large messages in slices.
    std::size_t slice = std::min<std::size_t>(left, 1u << 30);
    bool last = slice == left;
    zs.next_in = const_cast<uint8_t*>(next);
    zs.avail_in = static_cast<uint32_t>(slice);
    zs.flush = last ? SYNC_FLUSH : NO_FLUSH;
    // Done with the slice once it is all taken and the output did not fill
    // up: then everything it gave, the flush included, has been written.
    do {
      if (out.size() - done < 64) out.resize(out.size() + out.size() / 2 + 64);
      std::size_t room = std::min<std::size_t>(out.size() - done, 1u << 30);
      zs.next_out = reinterpret_cast<uint8_t*>(out.data() + done);
      zs.avail_out = static_cast<uint32_t>(room);
      int rc = isal_deflate(&zs);
      done += room - zs.avail_out;
      if (rc != COMP_OK) return core::errorf("deflate: ISA-L error %d", rc);
    } while (zs.avail_in != 0 || zs.avail_out == 0);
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
