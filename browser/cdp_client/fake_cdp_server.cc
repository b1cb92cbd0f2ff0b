/*
 * Runs an in-process HTTP and WebSocket server on a loopback port that plays the browser end of a
 * JSON command protocol, so client code can be tested without a browser. One background thread
 * runs the io_context and does the socket work. A connection goes from accept() to a Session,
 * which answers the upgrade, parses frames, rebuilds messages and asks Impl::answer() for the
 * reply. Public methods run on the caller's thread: they either take the mutex to reach handlers
 * and recorded data, or post a lambda to the server thread, where the session list and sockets may
 * be touched.
 */
#include "browser/cdp_client/fake_cdp_server.h"

#include <zlib.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <optional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/json.hpp>

namespace cdpclient::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = asio::ip::tcp;

FakeReply FakeReply::Result(json::object result) {
  FakeReply r;
  r.kind = Kind::Result;
  r.result = std::move(result);
  return r;
}

FakeReply FakeReply::Error(int64_t code, std::string message, std::string data) {
  FakeReply r;
  r.kind = Kind::Error;
  r.code = code;
  r.message = std::move(message);
  r.data = std::move(data);
  return r;
}

// Makes onMessage() return before it builds an answer. The request is still recorded if recording
// is on, so a test can watch a call that never completes.
FakeReply FakeReply::None() {
  FakeReply r;
  r.kind = Kind::None;
  return r;
}

// Callable on a temporary, so it chains: FakeReply::Result(...).after(50ms). The parameter hides
// the member of the same name, hence the explicit this.
FakeReply FakeReply::after(std::chrono::milliseconds delay) && {
  this->delay = delay;
  return std::move(*this);
}

namespace {

class Session;

}  // namespace

// State shared by the caller's threads and the server thread. mu guards the handlers, the recorded
// lists, refuse and the two counters. options is written before the thread starts and only read
// afterwards, so it needs no lock.
struct FakeCdpServer::Impl : std::enable_shared_from_this<Impl> {
  FakeServerOptions options;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread thread;

  mutable std::mutex mu;
  // Signalled by onMessage() after a request is recorded; waitForRequests() sleeps on it.
  mutable std::condition_variable changed;
  std::map<std::string, FakeHandler> handlers;
  std::vector<FakeRequest> requests;
  std::vector<FakeUpgrade> upgrades;
  std::vector<std::string> closed;  // paths of connections the peer ended, in order
  bool refuse = false;
  int nextConnection = 0;
  int nextTarget = 1;
  // Only touched on the server thread.
  std::vector<std::weak_ptr<Session>> sessions;

  void accept();
  FakeReply answer(const FakeRequest& req);
  template <class F>
  void forSessions(const std::string& path, F f);
};

namespace {


// Inflates one client message. Accepts both endings a client may use: the
// stripped empty stored block and a final block.
bool inflateMessage(std::string payload, std::string& out) {
  // Puts back the four bytes that a permessage-deflate sender strips. The length is passed
  // explicitly because the literal starts with a NUL. If the message ended in a final block,
  // inflate stops there and these bytes are left unread.
  payload.append("\x00\x00\xff\xff", 4);
  z_stream zs{};
  // Negative window bits select raw deflate with no zlib header, here with a 32 KB window. A fresh
  // stream for each message is enough because the upgrade answer rules out context takeover in
  // both directions.
  if (inflateInit2(&zs, -15) != Z_OK) return false;
  zs.next_in = reinterpret_cast<Bytef*>(payload.data());
  zs.avail_in = static_cast<uInt>(payload.size());
  char buf[1 << 16];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_SYNC_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  // Z_BUF_ERROR with no input left is a normal end. If a message inflates to exactly 65536 bytes,
  // the first pass fills buf, and the extra pass it forces can make no progress and reports this
  // code.
  return rc == Z_OK || rc == Z_STREAM_END || (rc == Z_BUF_ERROR && zs.avail_in == 0);
}

}  // namespace

// Computes the Sec-WebSocket-Accept value: the client's key plus the protocol's fixed GUID, hashed
// with SHA-1 and base64 encoded. The 20 digest bytes become 28 characters.
std::string websocketAcceptKey(std::string_view key) {
  namespace d = beast::detail;
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  d::sha1_context ctx;
  d::init(ctx);
  d::update(ctx, in.data(), in.size());
  unsigned char digest[20];
  d::finish(ctx, digest);
  std::string out(d::base64::encoded_size(20), '\0');
  out.resize(d::base64::encode(out.data(), digest, 20));
  return out;
}

// Builds one unmasked frame, as a server must send it. The length takes the shortest of three
// forms: a 5-byte final text frame starts 0x81 0x05, while a 300-byte payload gets the marker 126
// followed by 0x01 0x2c. Payloads over 65535 bytes use 127 and eight big-endian bytes.
std::string serverFrame(int opcode, std::string_view payload, bool fin, bool rsv1) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | opcode));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xffff) {
    out.push_back(126);
    out.push_back(static_cast<char>(payload.size() >> 8));
    out.push_back(static_cast<char>(payload.size()));
  } else {
    out.push_back(127);
    for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(uint64_t(payload.size()) >> s));
  }
  out.append(payload);
  return out;
}

namespace {

// The WebSocket side is framed here rather than by Beast's stream: that
// stream rejects a compressed message that ends in a final deflate block,
// which the browser accepts and the client sends.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(FakeCdpServer::Impl& server, tcp::socket socket) : server_(server), socket_(std::move(socket)) {}

  // The handlers of pending operations hold the shared_ptrs that keep a Session alive; the
  // server's list has only weak ones. Once no handler is pending, the session is destroyed and its
  // list entry expires.
  void start() {
    auto self = shared_from_this();
    http::async_read(socket_, buffer_, upgrade_, [self](beast::error_code ec, std::size_t) { self->onUpgrade(ec); });
  }

  const std::string& path() const { return path_; }

  // Messages sent before the upgrade answer has gone out wait behind it.
  void send(std::string text) { sendRaw(serverFrame(1, text)); }

  // An outbox of exactly one entry means no write was in flight, so one is started here. Otherwise
  // the completion handler in writeNext() reaches the new entry, which keeps writes from
  // overlapping. After drop() the bytes are discarded.
  void sendRaw(std::string bytes) {
    if (dropped_) return;
    outbox_.push_back(std::move(bytes));
    if (open_ && outbox_.size() == 1) writeNext();
  }

  // One fragment is queued at a time, so the flood costs the server no
  // more memory than a fragment.
  void flood(std::size_t fragmentBytes, std::size_t totalBytes) {
    floodLeft_ = totalBytes;
    floodFragment_ = std::string(fragmentBytes, 'f');
    sendRaw(serverFrame(1, floodFragment_, false));
    floodLeft_ -= std::min(floodLeft_, fragmentBytes);
  }

  // Clearing open_ before closing the socket tells the pending read that this end closed the
  // connection, so read() does not list it in closed.
  void drop() {
    open_ = false;
    dropped_ = true;
    beast::error_code ec;
    socket_.close(ec);
  }

 private:
  void onUpgrade(beast::error_code ec) {
    if (ec) return;
    const auto& req = upgrade_.get();
    path_ = std::string(req.target());
    std::string offer(req[http::field::sec_websocket_extensions]);
    bool refuse;
    {
      std::lock_guard lock(server_.mu);
      server_.upgrades.push_back(FakeUpgrade{path_, offer, req.find(http::field::origin) != req.end()});
      refuse = server_.refuse;
    }
    bool known = path_.rfind("/devtools/browser/", 0) == 0 || path_.rfind("/devtools/page/", 0) == 0;
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    if (refuse || !known) {
      res->result(refuse ? http::status::forbidden : http::status::not_found);
      res->body() = refuse ? "upgrades refused" : "no such endpoint";
      res->prepare_payload();
    } else {
      res->result(http::status::switching_protocols);
      res->set(http::field::upgrade, "websocket");
      res->set(http::field::connection, "Upgrade");
      res->set(http::field::sec_websocket_accept, websocketAcceptKey(req[http::field::sec_websocket_key]));
      // The extension is agreed only if the option is on and the client offered it. It matters for
      // incoming messages; send() always writes uncompressed frames.
      if (server_.options.compression && offer.find("permessage-deflate") != std::string::npos) {
        res->set(http::field::sec_websocket_extensions,
                 "permessage-deflate; server_no_context_takeover; client_no_context_takeover");
      }
      {
        std::lock_guard lock(server_.mu);
        // Numbers are given to accepted upgrades only, counting from 0, so a refused attempt
        // leaves no gap.
        connection_ = server_.nextConnection++;
      }
      // Known to the server from now on, so that whatever a test does once
      // its client has the answer (push, drop) reaches this connection.
      server_.sessions.push_back(weak_from_this());
    }
    bool upgraded = res->result() == http::status::switching_protocols;
    auto self = shared_from_this();
    // The handler captures res because async_write refers to the response until it completes.
    http::async_write(socket_, *res, [self, res, upgraded](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (!upgraded) {
        beast::error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      // drop() may run after the write finished but before this handler does. Without the check,
      // open_ would be set again on a closed socket.
      if (self->dropped_) return;
      self->open_ = true;
      if (!self->outbox_.empty()) self->writeNext();
      // Bytes the client sent behind its request are already buffered.
      auto early = self->buffer_.data();
      self->rbuf_.append(static_cast<const char*>(early.data()), early.size());
      self->parseFrames();
      self->read();
    });
  }

  void read() {
    auto self = shared_from_this();
    // One read is pending at a time, so chunk_ can be reused. An error while open_ is still set
    // means the connection ended from outside drop(), and its path is recorded.
    socket_.async_read_some(asio::buffer(chunk_), [self](beast::error_code ec, std::size_t n) {
      if (ec && self->open_) {
        std::lock_guard lock(self->server_.mu);
        self->server_.closed.push_back(self->path_);
      }
      if (ec || !self->open_) return;
      self->rbuf_.append(self->chunk_.data(), n);
      if (!self->parseFrames()) return;
      self->read();
    });
  }

  // Takes every whole frame off rbuf_; false once the connection is done.
  bool parseFrames() {
    // Each pass handles one frame. An incomplete frame returns true with rbuf_ untouched, so
    // parsing restarts at its header when more bytes arrive. For a masked 5-byte payload, at ends
    // up as 6 and the frame needs 11 bytes.
    for (;;) {
      if (rbuf_.size() < 2) return true;
      auto b0 = static_cast<unsigned char>(rbuf_[0]);
      auto b1 = static_cast<unsigned char>(rbuf_[1]);
      std::size_t at = 2;
      uint64_t len = b1 & 0x7f;
      if (len == 126) {
        if (rbuf_.size() < 4) return true;
        len = (uint64_t(static_cast<unsigned char>(rbuf_[2])) << 8) | static_cast<unsigned char>(rbuf_[3]);
        at = 4;
      } else if (len == 127) {
        if (rbuf_.size() < 10) return true;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<unsigned char>(rbuf_[2 + i]);
        at = 10;
      }
      bool masked = (b1 & 0x80) != 0;
      unsigned char key[4] = {0, 0, 0, 0};
      if (masked) {
        if (rbuf_.size() < at + 4) return true;
        std::memcpy(key, rbuf_.data() + at, 4);
        at += 4;
      }
      if (rbuf_.size() < at + len) return true;
      std::string payload = rbuf_.substr(at, len);
      rbuf_.erase(0, at + len);
      // Undoes the client's mask. An unmasked frame leaves key all zero, so the XOR changes
      // nothing.
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
      int opcode = b0 & 0x0f;
      bool fin = (b0 & 0x80) != 0;
      if (opcode == 8) {
        drop();
        return false;
      }
      // Ping is answered by a pong with the same payload. Control frames may arrive between the
      // fragments of a message, so they leave message_ and compressed_ alone.
      if (opcode == 9) {
        outbox_.push_back(serverFrame(10, payload));
        if (open_ && outbox_.size() == 1) writeNext();
        continue;
      }
      if (opcode == 10) continue;
      // A nonzero opcode starts a new message. The compression bit is read only here because
      // continuation frames, opcode 0, do not carry it.
      if (opcode != 0) {
        message_.clear();
        compressed_ = (b0 & 0x40) != 0;
      }
      message_ += payload;
      if (!fin) continue;
      std::string text;
      if (compressed_) {
        if (!inflateMessage(std::move(message_), text)) {
          drop();
          return false;
        }
      } else {
        text = std::move(message_);
      }
      message_.clear();
      onMessage(std::move(text), compressed_);
    }
  }

  void onMessage(std::string text, bool compressed) {
    FakeRequest req;
    req.path = path_;
    req.connection = connection_;
    req.compressed = compressed;
    req.text = std::move(text);
    beast::error_code ec;
    json::value v = json::parse(req.text, ec);
    // Text that is not a JSON object still goes through as a request, with id, method and params
    // left at their defaults and the raw text kept.
    if (!ec && v.is_object()) {
      json::object& o = v.as_object();
      if (auto* id = o.if_contains("id"); id != nullptr && id->is_int64()) req.id = id->as_int64();
      if (auto* m = o.if_contains("method"); m != nullptr && m->is_string()) req.method = m->as_string().c_str();
      if (auto* p = o.if_contains("params"); p != nullptr && p->is_object()) req.params = p->as_object();
    }
    // The handler runs before the request is recorded, and the reply goes out after. A client that
    // has its answer can therefore count on finding the request in requests() when recording is
    // on.
    FakeReply reply = server_.answer(req);
    int64_t id = req.id;
    if (server_.options.recordRequests) {
      {
        std::lock_guard lock(server_.mu);
        server_.requests.push_back(std::move(req));
      }
      server_.changed.notify_all();
    }
    if (reply.kind == FakeReply::Kind::None) return;

    json::object out;
    out["id"] = id;
    if (reply.kind == FakeReply::Kind::Result) {
      out["result"] = std::move(reply.result);
    } else {
      json::object err{{"code", reply.code}, {"message", reply.message}};
      if (!reply.data.empty()) err["data"] = reply.data;
      out["error"] = std::move(err);
    }
    std::string textOut = json::serialize(out);
    if (reply.delay.count() == 0) {
      send(std::move(textOut));
      return;
    }
    // The timer is captured by its own handler, which keeps it alive until it fires. The server
    // thread is not blocked meanwhile, so later requests can be answered before this one.
    auto timer = std::make_shared<asio::steady_timer>(server_.ioc, reply.delay);
    auto self = shared_from_this();
    timer->async_wait([self, timer, t = std::move(textOut)](beast::error_code ec) mutable {
      if (!ec) self->send(std::move(t));
    });
  }

  void writeNext() {
    auto self = shared_from_this();
    // The buffer points into the front entry, so that entry stays queued until the write
    // completes. Appending to a deque does not move existing elements, so sendRaw() may add more
    // meanwhile.
    asio::async_write(socket_, asio::buffer(outbox_.front()), [self](beast::error_code ec, std::size_t) {
      if (ec) {
        self->outbox_.clear();
        return;
      }
      self->outbox_.pop_front();
      if (self->outbox_.empty() && self->floodLeft_ > 0) {
        self->outbox_.push_back(serverFrame(0, self->floodFragment_, false));
        self->floodLeft_ -= std::min(self->floodLeft_, self->floodFragment_.size());
      }
      if (!self->outbox_.empty()) self->writeNext();
    });
  }

  FakeCdpServer::Impl& server_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  http::request_parser<http::empty_body> upgrade_;
  bool open_ = false;
  bool dropped_ = false;
  std::array<char, 64 * 1024> chunk_;
  std::string rbuf_;
  std::string message_;
  bool compressed_ = false;
  std::deque<std::string> outbox_;
  std::size_t floodLeft_ = 0;
  std::string floodFragment_;
  std::string path_;
  int connection_ = 0;
};

}  // namespace

void FakeCdpServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // the acceptor closed: the server is stopping
    std::make_shared<Session>(*this, std::move(socket))->start();
    accept();
  });
}

// The handler is copied under the lock and called without it, so it may itself call methods that
// take mu, such as handle(). A registered handler wins over the built-in replies: numbered targets
// starting at FAKETARGET1 for Target.createTarget, and an empty result for other methods.
FakeReply FakeCdpServer::Impl::answer(const FakeRequest& req) {
  FakeHandler handler;
  int target = 0;
  {
    std::lock_guard lock(mu);
    if (auto it = handlers.find(req.method); it != handlers.end()) handler = it->second;
    if (!handler && req.method == "Target.createTarget") target = nextTarget++;
  }
  if (handler) return handler(req);
  if (target != 0) return FakeReply::Result({{"targetId", "FAKETARGET" + std::to_string(target)}});
  return FakeReply::Result();
}

template <class F>
void FakeCdpServer::Impl::forSessions(const std::string& path, F f) {
  for (auto it = sessions.begin(); it != sessions.end();) {
    auto s = it->lock();
    if (!s) {
      it = sessions.erase(it);
      continue;
    }
    if (path.empty() || s->path() == path) f(*s);
    ++it;
  }
}

FakeCdpServer::FakeCdpServer(FakeServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  // Port 0 lets the system choose a free port, which port() reads back, so several servers can run
  // side by side.
  tcp::endpoint at(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  // Must come before run(): the pending accept is the work that keeps the io_context from
  // returning at once. The socket already listens, so clients may connect as soon as the
  // constructor returns.
  impl_->accept();
  // Joined by the destructor.
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeCdpServer::~FakeCdpServer() {
  // Shutdown is posted because the acceptor and sessions belong to the server thread. The raw
  // pointer stays valid since join() returns before impl_ is released.
  asio::post(impl_->ioc, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    impl->forSessions("", [](Session& s) { s.drop(); });
    impl->ioc.stop();
  });
  impl_->thread.join();
}

int FakeCdpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeCdpServer::browserEndpoint() const {
  return "ws://127.0.0.1:" + std::to_string(port()) + browserPath();
}

std::string FakeCdpServer::pageEndpoint(const std::string& targetId) const {
  return "ws://127.0.0.1:" + std::to_string(port()) + "/devtools/page/" + targetId;
}

void FakeCdpServer::handle(const std::string& method, FakeHandler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[method] = std::move(handler);
}

void FakeCdpServer::refuseUpgrades(bool refuse) {
  std::lock_guard lock(impl_->mu);
  impl_->refuse = refuse;
}

std::vector<FakeRequest> FakeCdpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<FakeUpgrade> FakeCdpServer::upgrades() const {
  std::lock_guard lock(impl_->mu);
  return impl_->upgrades;
}

// Counts requests since the server started, not since this call, and returns false on timeout.
// With recordRequests off, the count stays at zero.
bool FakeCdpServer::waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

std::vector<std::string> FakeCdpServer::closedByPeer() const {
  std::lock_guard lock(impl_->mu);
  return impl_->closed;
}

// Counts on the server thread and blocks for the result, so the captured reference to count stays
// valid. Calling it from a FakeHandler would hang, because handlers run on the very thread it
// waits for.
std::size_t FakeCdpServer::openConnections() const {
  std::promise<std::size_t> count;
  auto f = count.get_future();
  asio::post(impl_->ioc, [impl = impl_.get(), &count] {
    std::size_t n = 0;
    impl->forSessions("", [&](Session&) { ++n; });
    count.set_value(n);
  });
  return f.get();
}

// Returns before anything is written. If no session matches the path when the lambda runs, the
// text goes nowhere. Each matching session gets its own copy.
void FakeCdpServer::send(const std::string& path, std::string text) {
  asio::post(impl_->ioc, [impl = impl_.get(), path, t = std::move(text)] {
    impl->forSessions(path, [&](Session& s) { s.send(t); });
  });
}

void FakeCdpServer::pushEvent(const std::string& path, const std::string& method, json::object params) {
  send(path, json::serialize(json::object{{"method", method}, {"params", std::move(params)}}));
}

// The bytes go out unframed, so the caller builds them, for example with serverFrame(), and can
// send fragments or malformed frames.
void FakeCdpServer::sendRaw(const std::string& path, std::string bytes) {
  asio::post(impl_->ioc, [impl = impl_.get(), path, b = std::move(bytes)] {
    impl->forSessions(path, [&](Session& s) { s.sendRaw(b); });
  });
}

void FakeCdpServer::floodFragments(const std::string& path, std::size_t fragmentBytes, std::size_t totalBytes) {
  asio::post(impl_->ioc, [impl = impl_.get(), path, fragmentBytes, totalBytes] {
    impl->forSessions(path, [&](Session& s) { s.flood(fragmentBytes, totalBytes); });
  });
}

// Waits until the sockets are closed, so a test can rely on that when it returns. Like
// openConnections(), it must not be called from a FakeHandler.
void FakeCdpServer::dropConnections(const std::string& path) {
  std::promise<void> done;
  auto f = done.get_future();
  asio::post(impl_->ioc, [impl = impl_.get(), path, &done] {
    impl->forSessions(path, [](Session& s) { s.drop(); });
    done.set_value();
  });
  f.get();
}

}  // namespace cdpclient::testing
