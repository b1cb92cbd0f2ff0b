#include "browser/cdp_client/permessage_deflate.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/format/format.h"

namespace cdpclient {

// Messages are coded here, literal by literal, with one code built once for
// base64 text: PNG data is compressed already, so the base64 text of a
// frame request holds next to no repeats and is at its smallest at six bits
// a character, which the code gives all but two of the alphabet. On frame
// requests that comes out within a percent of ISA-L's level 1 (its fastest
// search for repeats) at two to four times its speed, and three times as
// fast as its level 0; zlib's strategy of codes alone gives the same output
// at a fourteenth of the speed.
//
// A message that the code does not shrink, text other than base64 for the
// most part, goes through ISA-L's level 1 instead, ending with a sync
// flush. A whole-buffer compressor (libdeflate) would be fast too, but can
// only end a message with a final block: the browser takes one such message
// and does not reset its inflater after the end of a deflate stream, so it
// drops the connection on the next compressed message.
namespace {

// One deflate block with a dynamic code that holds every byte value and the
// end of block, and no lengths or distances.
class LiteralCode {
 public:
  LiteralCode() {
    // Code lengths: the base64 alphabet at 6 bits but '+' and '/' at 7;
    // the end of block and the 31 other printable characters at 13, with
    // the first 31 control characters; the rest at 14. That fills the code
    // space exactly (62/64 + 2/128 + 63/8192 + 130/16384 = 1), which an
    // inflater requires of a literal code.
    std::array<uint8_t, kSymbols> lengths{};
    auto isBase64 = [](int c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    };
    int at13 = 0;
    auto give13or14 = [&](int symbol) { lengths[symbol] = at13 < 63 ? (++at13, 13) : 14; };
    give13or14(kEndOfBlock);
    for (int c = 0x20; c < 0x7f; ++c) {
      if (isBase64(c)) {
        lengths[c] = c == '+' || c == '/' ? 7 : 6;
      } else {
        give13or14(c);
      }
    }
    for (int c = 0; c < 256; ++c) {
      if (lengths[c] == 0) give13or14(c);
    }
    std::array<uint16_t, kSymbols> codes = canonicalCodes(lengths);
    for (int c = 0; c < 256; ++c) entries_[c] = codes[c] | uint32_t{lengths[c]} << 24;
    endOfBlock_ = codes[kEndOfBlock] | uint32_t{lengths[kEndOfBlock]} << 24;
    writeHeader(lengths);
  }

  // Replaces `out` with the block of `in` and an empty stored block (the
  // sync flush) without its 00 00 ff ff. Gives up, returning false with
  // `out` unspecified, as soon as the result would not be smaller than `in`.
  bool code(std::string_view in, std::string& out) const {
    static_assert(std::endian::native == std::endian::little, "bits are stored from the lowest byte");
    // Room for base64 text at six bits and a little, grown when other text
    // needs more; past the end, room for the 8-byte stores.
    constexpr std::size_t kSlack = 32;
    out.resize(header_.size() + in.size() / 16 * 13 + kSlack);
    std::size_t at = header_.size() - 1;
    std::memcpy(out.data(), header_.data(), at);
    // Bits not yet stored, from the lowest; always fewer than 8 between
    // stores, so that four codes of up to 14 bits fit after them.
    uint64_t bits = header_.back();
    unsigned count = headerTailBits_;
    uint8_t* o = nullptr;
    auto add = [&](uint32_t entry) {
      bits |= uint64_t{entry & 0xffffff} << count;
      count += entry >> 24;
    };
    auto store = [&] {
      std::memcpy(o, &bits, sizeof bits);
      o += count >> 3;
      bits >>= count & ~7u;
      count &= 7;
    };
    auto* p = reinterpret_cast<const uint8_t*>(in.data());
    const uint8_t* const end = p + in.size();
    while (p < end) {
      if (at >= in.size()) return false;
      // A slice at a time, each with room for 14 bits a byte.
      const std::size_t slice = std::min<std::size_t>(end - p, 16 * 1024);
      const std::size_t need = at + slice / 4 * 7 + kSlack;
      if (out.size() < need) out.resize(std::max(need, out.size() + out.size() / 2));
      o = reinterpret_cast<uint8_t*>(out.data()) + at;
      const uint8_t* const sliceEnd = p + slice;
      for (; sliceEnd - p >= 4; p += 4) {
        add(entries_[p[0]]);
        add(entries_[p[1]]);
        add(entries_[p[2]]);
        add(entries_[p[3]]);
        store();
      }
      for (; p < sliceEnd; ++p) {
        add(entries_[*p]);
        store();
      }
      at = o - reinterpret_cast<uint8_t*>(out.data());
    }
    o = reinterpret_cast<uint8_t*>(out.data()) + at;
    add(endOfBlock_);
    // The empty stored block's three header bits (not final, type 0), then
    // its padding to the byte; its 00 00 ff ff is what the sender leaves out.
    count += 3;
    store();
    at = o - reinterpret_cast<uint8_t*>(out.data()) + (count > 0 ? 1 : 0);
    if (at >= in.size()) return false;
    out.resize(at);
    return true;
  }

 private:
  static constexpr int kEndOfBlock = 256;
  // The literal and length alphabet up to the end of block: no lengths.
  static constexpr int kSymbols = 257;

  // Deflate's canonical codes for `lengths` (at most 15 bits, 0 for a
  // symbol without a code), each bit-reversed, as the stream is written
  // from the lowest bit and a code from its highest.
  template <std::size_t N>
  static std::array<uint16_t, N> canonicalCodes(const std::array<uint8_t, N>& lengths) {
    std::array<int, 16> perLength{};
    for (uint8_t l : lengths) ++perLength[l];
    perLength[0] = 0;
    std::array<int, 16> next{};
    for (int l = 1, code = 0; l < 16; ++l) {
      code = (code + perLength[l - 1]) << 1;
      next[l] = code;
    }
    std::array<uint16_t, N> codes{};
    for (std::size_t s = 0; s < N; ++s) {
      int l = lengths[s];
      if (l == 0) continue;
      int code = next[l]++;
      int reversed = 0;
      for (int i = 0; i < l; ++i) reversed |= ((code >> i) & 1) << (l - 1 - i);
      codes[s] = static_cast<uint16_t>(reversed);
    }
    return codes;
  }

  // The block's header: its type and the code lengths of the literals, the
  // end of block and one unused distance, themselves coded.
  void writeHeader(const std::array<uint8_t, kSymbols>& lengths) {
    uint64_t bits = 0;
    unsigned count = 0;
    auto put = [&](uint32_t value, unsigned n) {
      bits |= uint64_t{value} << count;
      count += n;
      while (count >= 8) {
        header_.push_back(static_cast<uint8_t>(bits));
        bits >>= 8;
        count -= 8;
      }
    };
    // The code of the code lengths: 14 (the most common) in 1 bit, 13 in
    // 2, 6 in 3, 7 and 0 (the distance's) in 4; complete, as required.
    std::array<uint8_t, 19> lengthOfLength{};
    lengthOfLength[14] = 1;
    lengthOfLength[13] = 2;
    lengthOfLength[6] = 3;
    lengthOfLength[7] = 4;
    lengthOfLength[0] = 4;
    std::array<uint16_t, 19> codeOfLength = canonicalCodes(lengthOfLength);
    // The order in which the code lengths' own lengths are given.
    static constexpr int kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    int given = 19;
    while (lengthOfLength[kOrder[given - 1]] == 0) --given;
    put(0, 1);  // not the final block
    put(2, 2);  // a dynamic code
    put(kSymbols - 257, 5);
    put(0, 5);  // one distance code
    put(given - 4, 4);
    for (int i = 0; i < given; ++i) put(lengthOfLength[kOrder[i]], 3);
    auto putLength = [&](int l) { put(codeOfLength[l], lengthOfLength[l]); };
    for (uint8_t l : lengths) putLength(l);
    putLength(0);  // the distance code, unused
    headerTailBits_ = count;
    header_.push_back(static_cast<uint8_t>(bits));
  }

  std::array<uint32_t, 256> entries_{};  // code | length << 24
  uint32_t endOfBlock_ = 0;
  // The header's bytes; the last one holds its final headerTailBits_ bits
  // (0 to 7) from the lowest.
  std::vector<uint8_t> header_;
  unsigned headerTailBits_ = 0;
};

const LiteralCode& literalCode() {
  static const LiteralCode code;
  return code;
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
  if (literalCode().code(in, out)) return core::Error();
  isal_zstream& zs = impl_->zs;
  // Every message on its own: the client promised no context takeover.
  isal_deflate_init(&zs);
  zs.level = 1;
  zs.level_buf = impl_->levelBuffer.data();
  zs.level_buf_size = static_cast<uint32_t>(impl_->levelBuffer.size());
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
