#include "browser/cdp_client/websocket.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "browser/cdp_client/permessage_deflate.h"
#include "platform/hook_slots.h"
#include "platform/sockets.h"
#include "platform/thread.h"

namespace cdpclient {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The offer the browser is known to accept. Window-size parameters are left
// out on purpose: offering client_max_window_bits would let the server
// demand a window smaller than the compressor's fixed 32 KiB.
constexpr std::string_view kDeflateOffer = "permessage-deflate; server_no_context_takeover; client_no_context_takeover";

// The largest compression buffer a connection keeps between messages.
constexpr std::size_t kKeptScratchBytes = 1 << 20;

enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

std::string base64(const void* data, std::size_t n) {
  std::string out(boost::beast::detail::base64::encoded_size(n), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), data, n));
  return out;
}

std::string acceptKeyFor(const std::string& key) {
  namespace sha1 = boost::beast::detail;
  sha1::sha1_context ctx;
  sha1::init(ctx);
  sha1::update(ctx, key.data(), key.size());
  sha1::update(ctx, kAcceptGuid.data(), kAcceptGuid.size());
  unsigned char digest[sha1::sha1_context::digest_size];
  sha1::finish(ctx, digest);
  return base64(digest, sizeof digest);
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t at = s.find(sep);
    parts.push_back(trim(s.substr(0, at)));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + 1);
  }
  return parts;
}

struct Negotiated {
  bool deflate = false;
  bool serverNoContextTakeover = false;
};

// Reads the server's answer to the compression offer.
core::Result<Negotiated> readExtensions(std::string_view header, bool offered) {
  Negotiated n;
  if (trim(header).empty()) return n;
  for (std::string_view ext : split(header, ',')) {
    std::vector<std::string_view> params = split(ext, ';');
    if (lower(params[0]) != "permessage-deflate" || !offered || n.deflate) {
      return core::Error::New("server accepted an extension that was not offered: " + std::string(ext));
    }
    n.deflate = true;
    for (std::size_t i = 1; i < params.size(); ++i) {
      std::string p = lower(params[i]);
      std::string name = p.substr(0, p.find('='));
      if (name == "server_no_context_takeover") {
        n.serverNoContextTakeover = true;
      } else if (name == "client_no_context_takeover" || name == "server_max_window_bits" ||
                 p == "client_max_window_bits=15") {
        // Every message is compressed on its own anyway, the inflater's
        // 15-bit window reads any smaller window, and a 15-bit limit on the
        // compressor's window is no limit.
      } else {
        return core::Error::New("server asked for an unsupported compression parameter: " + std::string(params[i]));
      }
    }
  }
  return n;
}

// XORs the masking key over `data`, eight bytes at a time where it can.
void applyMask(char* data, std::size_t n, const std::array<unsigned char, 4>& key) {
  uint64_t wide;
  unsigned char pattern[8];
  for (int i = 0; i < 8; ++i) pattern[i] = key[i % 4];
  std::memcpy(&wide, pattern, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= wide;
    std::memcpy(data + i, &w, 8);
  }
  for (; i < n; ++i) data[i] = static_cast<char>(data[i] ^ key[i % 4]);
}

std::size_t headerSize(std::size_t payload) {
  // 2 fixed bytes, the extended length, and the 4-byte masking key.
  return 2 + (payload < 126 ? 0 : payload <= 0xffff ? 2 : 8) + 4;
}

// Writes a masked frame header for `payload` bytes into `out` (headerSize bytes).
void writeHeader(unsigned char* out, uint8_t opcode, bool rsv1, std::size_t payload,
                 const std::array<unsigned char, 4>& key) {
  std::size_t at = 0;
  out[at++] = static_cast<unsigned char>(0x80 | (rsv1 ? 0x40 : 0) | opcode);
  if (payload < 126) {
    out[at++] = static_cast<unsigned char>(0x80 | payload);
  } else if (payload <= 0xffff) {
    out[at++] = 0x80 | 126;
    out[at++] = static_cast<unsigned char>(payload >> 8);
    out[at++] = static_cast<unsigned char>(payload);
  } else {
    out[at++] = 0x80 | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[at++] = static_cast<unsigned char>(uint64_t(payload) >> shift);
  }
  std::memcpy(out + at, key.data(), 4);
}

core::Error tooLarge(std::string_view what, std::size_t size, std::size_t limit) {
  return core::Error::New("message too large: " + std::string(what) + " " + std::to_string(size) +
                          " bytes, limit " + std::to_string(limit));
}

core::Error incomingTooLarge(std::size_t limit, bool inflated) {
  return core::Error::New("read: incoming message exceeds the limit of " + std::to_string(limit) + " bytes" +
                          (inflated ? " after inflation" : ""));
}

}  // namespace

namespace {

// Bytes read from the socket ahead of the frame parser. Unlike a vector it
// grows without zero-filling: each read offers the socket 64 KiB, which it
// fills with what has arrived.
class ReadBuffer {
 public:
  char* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }
  char operator[](std::size_t i) const { return bytes_[i]; }
  // Bytes past the old size are left as they are, for a read to fill.
  void resize(std::size_t n) {
    if (n > capacity_) {
      std::size_t capacity = std::max(n, capacity_ * 2);
      auto fresh = std::make_unique_for_overwrite<char[]>(capacity);
      if (size_ > 0) std::memcpy(fresh.get(), bytes_.get(), size_);
      bytes_ = std::move(fresh);
      capacity_ = capacity;
    }
    size_ = n;
  }
  void eraseFront(std::size_t n) {
    if (n == 0) return;
    std::memmove(bytes_.get(), bytes_.get() + n, size_ - n);
    size_ -= n;
  }
  void assign(const char* begin, std::size_t n) {
    resize(n);
    if (n > 0) std::memcpy(bytes_.get(), begin, n);
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace

struct WebSocket::Impl {
  asio::io_context ioc;
  tcp::socket socket{ioc};
  std::size_t writeLimit = 0;
  std::size_t readLimit = kMaxIncomingMessage;
  bool deflate = false;
  std::atomic<bool> closed{false};

  // wss only: TLS over `socket`. A TLS session is one state machine for
  // both directions, so the reader's and the writer's operations on it must
  // never run at the same time, and neither may wait for the other (a
  // writer blocked on a full socket while holding it would keep the reader
  // from taking the replies that would let the peer read on). So both
  // directions run as asynchronous operations on `ioThread`, the only
  // thread that runs `ioc` once the connection is open; the callers block
  // until their own operation is done.
  std::unique_ptr<ssl::context> tlsContext;
  std::unique_ptr<ssl::stream<tcp::socket&>> tls;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> ioWork;
  std::thread ioThread;

  // Reader side, used only by the thread in readMessage. Holds bytes read
  // ahead of the frame being parsed (at first: what followed the upgrade).
  ReadBuffer rbuf;
  std::size_t rpos = 0;
  std::optional<MessageInflater> inflater;
  core::Error readErr;  // a framing failure; the stream cannot be read past it

  // Writer side: data frames and the reader's pongs share the socket's
  // sending half, one whole frame at a time.
  std::mutex writeMu;
  core::Error writeErr;  // the first write that failed on the socket; sticks
  std::optional<MessageDeflater> deflater;
  std::string scratch;  // the compressed payload, masked in place
  // The rest of a frame that writeMessageIfReady could send only in part;
  // it goes before any other frame.
  std::string unsent;
  std::mt19937 maskRng{std::random_device{}()};

  ~Impl() {
    if (!ioThread.joinable()) return;
    // Ends whatever is still outstanding, then lets run() return.
    asio::post(ioc, [this] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    ioWork.reset();
    ioThread.join();
  }

  // Runs one asynchronous operation of the TLS stream on the I/O thread and
  // waits for it. `start(handler)` begins the operation. The wait ends
  // because shutdownTransport makes every outstanding operation complete.
  template <class Start>
  std::size_t onIoThread(Start start, boost::system::error_code& ec) {
    struct Outcome {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      boost::system::error_code ec;
      std::size_t n = 0;
    };
    auto outcome = std::make_shared<Outcome>();
    asio::post(ioc, [start = std::move(start), outcome]() mutable {
      start([outcome](const boost::system::error_code& ec, std::size_t n) {
        {
          std::lock_guard lock(outcome->mu);
          outcome->done = true;
          outcome->ec = ec;
          outcome->n = n;
        }
        outcome->cv.notify_all();
      });
    });
    std::unique_lock lock(outcome->mu);
    outcome->cv.wait(lock, [&] { return outcome->done; });
    ec = outcome->ec;
    return outcome->n;
  }

  std::size_t readSome(char* dst, std::size_t n, boost::system::error_code& ec) {
    if (!tls) return socket.read_some(asio::buffer(dst, n), ec);
    return onIoThread([this, dst, n](auto handler) { tls->async_read_some(asio::buffer(dst, n), std::move(handler)); },
                      ec);
  }

  void readAll(char* dst, std::size_t n, boost::system::error_code& ec) {
    if (!tls) {
      asio::read(socket, asio::buffer(dst, n), ec);
      return;
    }
    onIoThread([this, dst, n](auto handler) { asio::async_read(*tls, asio::buffer(dst, n), std::move(handler)); }, ec);
  }

  void writeAll(const std::array<asio::const_buffer, 2>& bufs, boost::system::error_code& ec) {
    if (!tls) {
      asio::write(socket, bufs, ec);
      return;
    }
    onIoThread([this, bufs](auto handler) { asio::async_write(*tls, bufs, std::move(handler)); }, ec);
  }

  // Wakes a blocked read or write on another thread. Only shutdown on a
  // plain socket: it does not touch the socket object's state, which those
  // calls read; the descriptor itself is released by the destructor. With
  // TLS the operations live on the I/O thread, so they are ended there.
  void shutdownTransport() {
    boost::system::error_code ignored;
    if (!tls) {
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      return;
    }
    asio::post(ioc, [this] {
      boost::system::error_code ignored;
      socket.cancel(ignored);
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

  core::Error readError(const boost::system::error_code& ec) const {
    if (closed.load()) return core::Error::New("read: stream closed");
    // A TLS peer that ends the TCP connection without its own closing
    // message leaves the stream truncated: for us the same end of stream.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      return core::Error::New("read: connection closed by peer without a close frame");
    }
    return core::Error::New("read: " + ec.message());
  }

  // Makes at least `n` bytes available in rbuf from rpos.
  core::Error fill(std::size_t n) {
    if (rbuf.size() - rpos >= n) return core::Error();
    rbuf.eraseFront(rpos);
    rpos = 0;
    while (rbuf.size() < n) {
      std::size_t have = rbuf.size();
      rbuf.resize(have + 64 * 1024);
      boost::system::error_code ec;
      std::size_t got = readSome(rbuf.data() + have, 64 * 1024, ec);
      rbuf.resize(have + got);
      if (ec) return readError(ec);
    }
    return core::Error();
  }

  // Reads exactly `n` bytes into `dst`: first what is buffered, then straight
  // from the socket, so that large payloads are not copied twice.
  core::Error readExact(char* dst, std::size_t n) {
    std::size_t buffered = std::min(n, rbuf.size() - rpos);
    std::memcpy(dst, rbuf.data() + rpos, buffered);
    rpos += buffered;
    if (buffered == n) return core::Error();
    boost::system::error_code ec;
    readAll(dst + buffered, n - buffered, ec);
    if (ec) return readError(ec);
    return core::Error();
  }

  // Appends `n` payload bytes to `message`. Memory is added as the bytes
  // arrive, at most doubling what is there, so a length that the peer
  // declares but does not send costs little.
  core::Error readPayload(std::string& message, std::size_t n) {
    while (n > 0) {
      std::size_t before = message.size();
      std::size_t step = std::min(n, std::max<std::size_t>(before, 1u << 20));
      message.resize(before + step);
      if (core::Error e = readExact(message.data() + before, step); e) return e;
      n -= step;
    }
    return core::Error();
  }

  std::array<unsigned char, 4> nextMask() {
    uint32_t r = maskRng();
    return {static_cast<unsigned char>(r), static_cast<unsigned char>(r >> 8), static_cast<unsigned char>(r >> 16),
            static_cast<unsigned char>(r >> 24)};
  }

  // Remembers a failure of the socket's sending half, which sticks.
  core::Error writeFailure(const std::string& reason) {
    return writeErr = core::Error::New(closed.load() ? "write: stream closed" : "write: " + reason);
  }

  // Whether the socket's sending half can still be used; writeMu is held.
  core::Error writableLocked() {
    if (writeErr) return writeErr;
    if (closed.load()) return writeFailure("stream closed");
    return core::Error();
  }

  // Frames `payload`: fills `header` and masks the payload in place under a
  // fresh key, left in `key` for undoing it. Gives the header's bytes.
  std::string_view frameLocked(std::array<unsigned char, 14>& header, uint8_t opcode, bool rsv1, char* payload,
                               std::size_t n, std::array<unsigned char, 4>& key) {
    key = nextMask();
    writeHeader(header.data(), opcode, rsv1, n, key);
    applyMask(payload, n, key);
    return std::string_view(reinterpret_cast<const char*>(header.data()), headerSize(n));
  }

  // Sends the rest of a frame begun without waiting; writeMu is held.
  core::Error finishUnsentLocked() {
    if (unsent.empty() || writeErr) return writeErr;
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(unsent), ec);
    std::string().swap(unsent);
    if (ec) return writeFailure(ec.message());
    return core::Error();
  }

  // Sends one frame; writeMu is held. `payload` is masked in place.
  core::Error sendFrameLocked(uint8_t opcode, bool rsv1, char* payload, std::size_t n) {
    if (core::Error e = writableLocked(); e) return e;
    if (core::Error e = finishUnsentLocked(); e) return e;
    std::array<unsigned char, 14> header;
    std::array<unsigned char, 4> key;
    std::string_view headerText = frameLocked(header, opcode, rsv1, payload, n, key);
    boost::system::error_code ec;
    std::array<asio::const_buffer, 2> bufs{asio::buffer(headerText), asio::buffer(payload, n)};
    writeAll(bufs, ec);
    if (ec) return writeFailure(ec.message());
    return writeErr;
  }

  // The payload of `message` as it goes on the wire, compressed when that
  // was agreed (into `scratch`); fails when its frame would be over the
  // write limit, which leaves the stream usable. writeMu is held.
  core::Result<std::span<char>> wirePayloadLocked(std::string& message) {
    std::span<char> payload(message);
    if (deflate) {
      if (core::Error e = deflater->compress(message, scratch); e) return e;
      payload = std::span<char>(scratch);
    }
    std::size_t wire = headerSize(payload.size()) + payload.size();
    if (writeLimit != 0 && wire > writeLimit) {
      return tooLarge(deflate ? "compressed frame of" : "frame of", wire, writeLimit);
    }
    return payload;
  }

  // Keeps the buffer for the next small message, but not the memory of a
  // large one: between two frame requests it would be one more copy of a
  // frame held for nothing, and a fresh buffer costs little beside the
  // compression of a large message.
  void trimScratch() {
    if (scratch.capacity() > kKeptScratchBytes) std::string().swap(scratch);
  }
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::~WebSocket() {
  if (impl_->tls) return;  // the I/O thread closes the socket as it stops
  boost::system::error_code ec;
  impl_->socket.close(ec);
}

bool WebSocket::compressed() const { return impl_->deflate; }

void WebSocket::close() {
  if (impl_->closed.exchange(true)) return;
  impl_->shutdownTransport();
}

core::Error WebSocket::writeMessage(std::string message) {
  // Only allocation can throw here; it must not cross into the caller.
  try {
    return writeMessageImpl(std::move(message));
  } catch (const std::exception& e) {
    return core::Error::New(std::string("write: ") + e.what());
  }
}

core::Result<std::string> WebSocket::readMessage() {
  // After a failure the reader no longer knows where the next frame starts.
  if (impl_->readErr) return impl_->readErr;
  try {
    core::Result<std::string> message = readMessageImpl();
    if (message.ok()) return message;
    impl_->readErr = message.error();
  } catch (const std::exception& e) {
    impl_->readErr = core::Error::New(std::string("read: ") + e.what());
  }
  return impl_->readErr;
}

core::Error WebSocket::writeMessageImpl(std::string message) {
  Impl& s = *impl_;
  std::lock_guard lock(s.writeMu);
  core::Result<std::span<char>> payload = s.wirePayloadLocked(message);
  core::Error err = payload.ok() ? s.sendFrameLocked(kText, s.deflate, payload->data(), payload->size()) : payload.error();
  s.trimScratch();
  return err;
}

core::Result<MessageStream::WriteNow> WebSocket::writeMessageIfReady(std::string& message) {
  // Only allocation can throw here; it must not cross into the caller.
  try {
    return writeMessageIfReadyImpl(message);
  } catch (const std::exception& e) {
    return core::Error::New(std::string("write: ") + e.what());
  }
}

core::Result<MessageStream::WriteNow> WebSocket::writeMessageIfReadyImpl(std::string& message) {
  Impl& s = *impl_;
  // Not even for the socket's other user: a pong held up by a full socket.
  std::unique_lock lock(s.writeMu, std::try_to_lock);
  // TLS writes belong to the I/O thread.
  if (!lock.owns_lock() || s.tls || !s.unsent.empty()) return WriteNow::kNotNow;
  if (core::Error e = s.writableLocked(); e) return e;
  core::Result<std::span<char>> wire = s.wirePayloadLocked(message);
  if (!wire.ok()) {
    s.trimScratch();
    return wire.error();
  }
  char* payload = wire->data();
  std::size_t n = wire->size();
  std::array<unsigned char, 14> header;
  std::array<unsigned char, 4> key;
  std::string_view headerText = s.frameLocked(header, kText, s.deflate, payload, n, key);
  const std::string_view parts[] = {headerText, std::string_view(payload, n)};
  core::Result<std::size_t> sent = platform::sendWithoutWaiting(s.socket.native_handle(), parts);
  if (!sent.ok()) return s.writeFailure(sent.error().message());
  std::size_t total = headerText.size() + n;
  WriteNow outcome = WriteNow::kWritten;
  if (*sent == 0) {
    // Unmasked again: the message is written later as it came.
    if (!s.deflate) applyMask(payload, n, key);
    outcome = WriteNow::kNotNow;
  } else if (*sent < total) {
    std::size_t from = *sent;
    if (from < headerText.size()) {
      s.unsent.assign(headerText.substr(from));
      from = headerText.size();
    }
    s.unsent.append(payload + (from - headerText.size()), total - from);
    outcome = WriteNow::kStarted;
  }
  s.trimScratch();
  return outcome;
}

core::Error WebSocket::finishWrite() {
  Impl& s = *impl_;
  std::lock_guard lock(s.writeMu);
  return s.finishUnsentLocked();
}

core::Result<std::string> WebSocket::readMessageImpl() {
  Impl& s = *impl_;
  std::string message;      // the text, or the compressed payload while it is gathered
  bool inMessage = false;
  bool compressedMessage = false;
  for (;;) {
    if (core::Error e = s.fill(2); e) return e;
    auto b0 = static_cast<unsigned char>(s.rbuf[s.rpos]);
    auto b1 = static_cast<unsigned char>(s.rbuf[s.rpos + 1]);
    bool fin = (b0 & 0x80) != 0;
    bool rsv1 = (b0 & 0x40) != 0;
    uint8_t opcode = b0 & 0x0f;
    bool masked = (b1 & 0x80) != 0;
    std::size_t need = 2 + ((b1 & 0x7f) == 126 ? 2 : (b1 & 0x7f) == 127 ? 8 : 0) + (masked ? 4 : 0);
    if (core::Error e = s.fill(need); e) return e;
    const auto* h = reinterpret_cast<const unsigned char*>(s.rbuf.data() + s.rpos);
    uint64_t len = b1 & 0x7f;
    std::size_t at = 2;
    if (len == 126) {
      len = (uint64_t(h[2]) << 8) | h[3];
      at = 4;
    } else if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | h[2 + i];
      at = 10;
    }
    std::array<unsigned char, 4> key{};
    if (masked) std::memcpy(key.data(), h + at, 4);
    s.rpos += need;

    if ((b0 & 0x30) != 0) return core::Error::New("read: frame with reserved bits set");
    if (opcode >= 8) {
      if (!fin || len > 125) return core::Error::New("read: malformed control frame");
      std::string body(len, '\0');
      if (core::Error e = s.readExact(body.data(), body.size()); e) return e;
      if (masked) applyMask(body.data(), body.size(), key);
      if (opcode == kClose) {
        std::string text = "read: peer closed the connection";
        if (body.size() >= 2) {
          int code = (static_cast<unsigned char>(body[0]) << 8) | static_cast<unsigned char>(body[1]);
          text += " (code " + std::to_string(code);
          if (body.size() > 2) text += ": " + body.substr(2);
          text += ")";
        }
        return core::Error::New(text);
      }
      if (opcode == kPing) {
        std::lock_guard lock(s.writeMu);
        // A failed pong is remembered as the write failure; the read side
        // learns of a dead socket on its own.
        (void)s.sendFrameLocked(kPong, false, body.data(), body.size());
      }
      continue;  // pongs are not awaited; nothing else to do
    }
    if (opcode == kContinuation) {
      if (!inMessage) return core::Error::New("read: continuation frame without a message");
    } else if (opcode == kText || opcode == kBinary) {
      if (inMessage) return core::Error::New("read: new message inside a fragmented one");
      inMessage = true;
      compressedMessage = rsv1;
      if (rsv1 && !s.deflate) return core::Error::New("read: compressed frame without negotiated compression");
    } else {
      return core::Error::New("read: unknown opcode " + std::to_string(opcode));
    }
    // Checked against what has been gathered so far, before anything is
    // allocated for this frame: neither a declared length nor a stream of
    // fragments can take more than the limit. A compressed message is held
    // to the same bound before it is inflated.
    if (len > s.readLimit - message.size()) return incomingTooLarge(s.readLimit, false);
    std::size_t before = message.size();
    if (core::Error e = s.readPayload(message, len); e) return e;
    if (masked) applyMask(message.data() + before, len, key);
    if (!fin) continue;
    if (!compressedMessage) return message;
    std::string text;
    if (core::Error e = s.inflater->inflate(message, text, s.readLimit); e) {
      if (e.is(MessageInflater::OverLimit())) return incomingTooLarge(s.readLimit, true);
      return core::Error::Wrap(e, "read");
    }
    return text;
  }
}

namespace {

// Runs the opening exchange on `ioc` until it is done or `scope` ends; on the
// scope's end `abort` runs on this thread (inside ioc.run) and makes the
// outstanding operation complete with an error.
template <class Start>
void runUnderScope(asio::io_context& ioc, const core::ScopePtr& scope, bool& finished, std::function<void()> abort,
                   Start start) {
  asio::steady_timer deadline(ioc);
  auto stop = [&] {
    if (!finished) abort();
  };
  uint64_t watchId = scope->watch([&] { asio::post(ioc, stop); });
  if (auto at = scope->readyAt()) {
    deadline.expires_at(*at);
    deadline.async_wait([&](const boost::system::error_code& ec) {
      if (!ec) stop();
    });
  }
  start([&] {
    finished = true;
    deadline.cancel();
  });
  if (scope->ready()) stop();
  ioc.run();
  scope->unwatch(watchId);
  // Handlers posted by a late wake refer to this frame; run them now, while
  // it exists, rather than leave them in the queue.
  ioc.restart();
  ioc.poll();
}

// The client side of TLS for one dial: the system's trust store, a verified
// certificate required, nothing older than TLS 1.2.
core::Result<std::unique_ptr<ssl::context>> tlsClientContext() {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  // OpenSSL's default paths read SSL_CERT_FILE and SSL_CERT_DIR first, so a
  // private authority can be trusted without touching the system's store.
  ctx->set_default_verify_paths(ec);
  if (ec) return core::Error::New("load the system's trusted certificates: " + ec.message());
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return core::Error::New("require certificate verification: " + ec.message());
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return core::Error::New("set the lowest TLS version");
  }
  return ctx;
}

// The endpoint's host as the name that the certificate must carry, checked
// by the verifier itself, so that a mismatch fails with its reason.
core::Error expectPeerName(SSL* tls, const std::string& host) {
  boost::system::error_code notAnAddress;
  asio::ip::make_address(host, notAnAddress);
  if (!notAnAddress) {
    // An address is matched against the certificate's IP entries; it is
    // never sent as a server name.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls), host.c_str()) != 1) {
      return core::Error::New("expect certificate for address " + host);
    }
    return core::Error();
  }
  if (SSL_set_tlsext_host_name(tls, host.c_str()) != 1) return core::Error::New("set server name " + host);
  SSL_set_hostflags(tls, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(tls, host.c_str()) != 1) return core::Error::New("expect certificate for host " + host);
  return core::Error();
}

core::Result<std::unique_ptr<WebSocket>> dialWebSocketImpl(const core::ScopePtr& scope, const std::string& url,
                                                           const WebSocketOptions& options) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return core::Error::New("parse endpoint " + url + ": " + parsed.error().message());
  boost::urls::url_view u = *parsed;
  std::string scheme = lower(u.scheme());
  if (scheme != "ws" && scheme != "wss") return core::Error::New("unsupported endpoint scheme \"" + scheme + "\"");
  const bool secure = scheme == "wss";
  // The address to connect to, and the host as the URL writes it: an IPv6
  // address keeps its brackets there, in the Host header and in messages.
  std::string host = u.host_address();
  std::string hostInURL(u.encoded_host());
  std::string port = u.has_port() ? std::string(u.port()) : secure ? "443" : "80";
  if (host.empty()) return core::Error::New("endpoint " + url + " has no host");
  std::string target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) target += "?" + std::string(u.encoded_query());

  if (core::Error e = platform::checkNetwork("tcp", host, port); e) return e;
  if (core::Error e = scope->err(); e) return e;

  auto impl = std::make_unique<WebSocket::Impl>();
  impl->writeLimit = options.writeLimit;
  impl->readLimit = options.readLimit;
  WebSocket::Impl* s = impl.get();
  if (secure) {
    auto ctx = tlsClientContext();
    if (!ctx.ok()) return ctx.error();
    s->tlsContext = std::move(*ctx);
    s->tls = std::make_unique<ssl::stream<tcp::socket&>>(s->socket, *s->tlsContext);
    if (core::Error e = expectPeerName(s->tls->native_handle(), host); e) return e;
  }

  unsigned char keyBytes[16];
  for (auto& b : keyBytes) b = static_cast<unsigned char>(s->maskRng());
  std::string key = base64(keyBytes, sizeof keyBytes);

  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, u.has_port() ? hostInURL + ":" + port : hostInURL);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  if (options.compression) req.set(http::field::sec_websocket_extensions, kDeflateOffer);

  tcp::resolver resolver(s->ioc);
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(64 * 1024);
  boost::system::error_code failure;
  std::string failedStep;
  std::string failureText;  // replaces failure.message() where set
  bool finished = false;

  runUnderScope(
      s->ioc, scope, finished,
      [&] {
        boost::system::error_code ignored;
        resolver.cancel();
        s->socket.close(ignored);
      },
      [&](auto done) {
        auto fail = [&, done](const char* step, const boost::system::error_code& ec) {
          failure = ec;
          failedStep = step;
          done();
        };
        // The upgrade exchange, on the plain socket or on TLS alike.
        auto upgrade = [&, done, fail](auto& stream) {
          http::async_write(stream, req, [&, done, fail](const boost::system::error_code& ec, std::size_t) {
            if (ec) return fail("send upgrade request", ec);
            http::async_read(stream, buffer, parser, [&, done, fail](const boost::system::error_code& ec, std::size_t) {
              if (ec) return fail("read upgrade response", ec);
              done();
            });
          });
        };
        resolver.async_resolve(host, port, [&, fail, upgrade](const boost::system::error_code& ec,
                                                              const tcp::resolver::results_type& results) {
          if (ec) return fail("resolve", ec);
          asio::async_connect(s->socket, results, [&, fail, upgrade](const boost::system::error_code& ec,
                                                                     const tcp::endpoint&) {
            if (ec) return fail("connect", ec);
            if (!secure) return upgrade(s->socket);
            s->tls->async_handshake(ssl::stream_base::client, [&, fail, upgrade](const boost::system::error_code& ec) {
              if (ec) {
                long verdict = SSL_get_verify_result(s->tls->native_handle());
                if (verdict != X509_V_OK) {
                  failureText = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verdict);
                }
                return fail("TLS handshake with", ec);
              }
              upgrade(*s->tls);
            });
          });
        });
      });

  if (core::Error e = scope->err(); e) return e;
  if (failure) {
    return core::Error::New(failedStep + " " + hostInURL + ":" + port + ": " +
                            (failureText.empty() ? failure.message() : failureText));
  }

  const auto& res = parser.get();
  if (res.result() != http::status::switching_protocols) {
    std::string text = "upgrade refused with HTTP " + std::to_string(res.result_int());
    if (!res.reason().empty()) text += " " + std::string(res.reason());
    std::string body = res.body().substr(0, 200);
    if (!trim(body).empty()) text += ": " + std::string(trim(body));
    return core::Error::New(text);
  }
  if (lower(res[http::field::upgrade]) != "websocket") return core::Error::New("upgrade response without Upgrade: websocket");
  if (std::string(res[http::field::sec_websocket_accept]) != acceptKeyFor(key)) {
    return core::Error::New("upgrade response with a wrong Sec-WebSocket-Accept");
  }
  auto negotiated = readExtensions(res[http::field::sec_websocket_extensions], options.compression);
  if (!negotiated.ok()) return negotiated.error();
  s->deflate = negotiated->deflate;
  if (s->deflate) {
    s->deflater.emplace();
    s->inflater.emplace(negotiated->serverNoContextTakeover);
  }
  // Frames the server sent right behind its answer are already in `buffer`.
  auto pending = buffer.data();
  s->rbuf.assign(static_cast<const char*>(pending.data()), pending.size());
  if (!secure) {
    // The opening exchange left the socket in non-blocking mode, under
    // which every read that finds nothing costs a failed receive and a poll
    // before the receive that gets the data. Blocking reads and writes take
    // one call each; shutdownTransport still wakes them.
    boost::system::error_code ec;
    s->socket.native_non_blocking(false, ec);
    if (ec) return core::Error::New("make the socket blocking: " + ec.message());
  } else {
    s->ioc.restart();
    s->ioWork.emplace(s->ioc.get_executor());
    auto io = platform::startThread("websocket TLS", [s] { s->ioc.run(); });
    if (!io.ok()) return io.error();
    // Joined by the Impl's destructor, once the stream has no users left.
    s->ioThread = std::move(*io);
  }
  return std::make_unique<WebSocket>(std::move(impl));
}

}  // namespace

core::Result<std::unique_ptr<WebSocket>> dialWebSocket(const core::ScopePtr& scope, const std::string& url,
                                                       const WebSocketOptions& options) {
  // Boost reports through error codes on every path taken here; what is
  // left to throw (allocation) stays inside.
  try {
    return dialWebSocketImpl(scope, url, options);
  } catch (const std::exception& e) {
    return core::Error::New(std::string("dial ") + url + ": " + e.what());
  }
}

}  // namespace cdpclient
