#include "browser/cdp_client/websocket.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <future>
#include <mutex>
#include <random>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "browser/cdp_client/fake_cdp_server.h"
#include "browser/cdp_client/permessage_deflate.h"
#include "platform/hook_slots.h"
#include "platform/memory.h"

namespace cdpclient {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// ---- the network hook: filled once for the whole test program ----

struct HookLog {
  // Held both while the hook appends and while a test copies the log.
  std::mutex mu;
  std::vector<std::string> calls;
};

// The log is built on first use, so the hook can reach it whatever the order in which the
// namespace-scope objects are initialised.
HookLog& hookLog() {
  static HookLog log;
  return log;
}

// Port 9 stands for a destination the security hook forbids.
const bool kHookInstalled = [] {
  // The call is logged before the verdict, so a forbidden dial is counted too. The colon in the
  // suffix matters: ":9" matches port 9 but neither 19 nor 9222.
  return platform::setDialHook([](const std::string& network, const std::string& address) {
           std::lock_guard lock(hookLog().mu);
           hookLog().calls.push_back(network + " " + address);
           return address.ends_with(":9") ? core::Error::New("network to port 9 forbidden") : core::Error();
         })
      .ok();
}();

// Returns a copy, so that a test can compare the log before and after a dial without holding the
// lock across it.
std::vector<std::string> hookCalls() {
  std::lock_guard lock(hookLog().mu);
  return hookLog().calls;
}

// ---- a scripted peer on the other end of one TCP connection ----


struct Frame {
  bool fin = false;
  bool rsv1 = false;
  // -1 cannot come off the wire, where the opcode has four bits.
  int opcode = -1;
  bool masked = false;
  std::size_t lengthBytes = 0;  // 0, 2 or 8: the extended length field used
  std::string payload;          // unmasked
};

// Raw deflate with a sync flush and the 00 00 ff ff tail removed, as a
// server that compresses its messages sends them.
class PeerDeflater {
 public:
  // Negative window bits select raw deflate, with no zlib header or checksum, over a 32 KiB
  // window.
  PeerDeflater() { deflateInit2(&zs_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY); }
  ~PeerDeflater() { deflateEnd(&zs_); }
  // The stream lives on between calls, so a later message may refer back into an earlier one. A
  // final block ends that: the window is dropped with the reset, and the next message starts
  // afresh.
  std::string compress(std::string_view in, bool finalBlock = false) {
    // There is no loop around deflate, so the buffer must hold the whole result in one call. The
    // extra 64 bytes leave room for the flush marker.
    std::string out(deflateBound(&zs_, in.size()) + 64, '\0');
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs_.avail_in = static_cast<uInt>(in.size());
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(out.size());
    deflate(&zs_, finalBlock ? Z_FINISH : Z_SYNC_FLUSH);
    out.resize(out.size() - zs_.avail_out);
    // After Z_FINISH the stream takes no more input until it is reset. Its output does not end in
    // the sync-flush marker, so nothing is cut off here.
    if (finalBlock) {
      deflateReset(&zs_);
    } else {
      out.resize(out.size() - 4);
    }
    return out;
  }

 private:
  z_stream zs_{};
};

// Inflates one message with a fresh window, so it works only for a message that does not refer
// back into earlier ones. The removed tail is put back first; its length is given explicitly
// because it contains zero bytes. Corrupt input raises no error: the bytes decoded so far are
// returned, and the caller's comparison has to catch it.
std::string rawInflate(std::string payload) {
  payload.append("\x00\x00\xff\xff", 4);
  z_stream zs{};
  inflateInit2(&zs, -15);
  std::string out;
  char buf[1 << 16];
  zs.next_in = reinterpret_cast<Bytef*>(payload.data());
  zs.avail_in = static_cast<uInt>(payload.size());
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_SYNC_FLUSH);
    // A full buffer may hide more pending output even when the input is used up, hence the second
    // half of the loop condition. If nothing was pending, the extra round returns Z_BUF_ERROR and
    // ends the loop.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK && (zs.avail_in > 0 || zs.avail_out == 0));
  inflateEnd(&zs);
  return out;
}

// The defaults describe a correct answer that accepts no extension; a test overrides only the
// field it is about.
struct UpgradeAnswer {
  int status = 101;
  bool wrongAccept = false;
  std::string extensions;  // the Sec-WebSocket-Extensions answer; empty: none
  std::string trailing;    // bytes sent right behind the answer
};

// The order of use is serve, dial, finishHandshake, then readFrame and write. Until
// finishHandshake returns, the handshake thread owns socket_ and request_, and the test must not
// touch them. Everything is synchronous, and socket errors surface as exceptions except in
// closeSocket.
class Peer {
 public:
  explicit Peer(const std::string& address = "127.0.0.1")
      : acceptor_(ioc_, tcp::endpoint(asio::ip::make_address(address), 0)), socket_(ioc_) {}

  // The system picked the port when the constructor bound to port 0. The acceptor listens from
  // then on, so a client may connect before the handshake thread reaches accept.
  int port() const { return acceptor_.local_endpoint().port(); }
  // The host is fixed, so a Peer listening on another address needs a URL built from port()
  // instead.
  std::string url(const std::string& target = "/devtools/page/X") const {
    return "ws://127.0.0.1:" + std::to_string(port()) + target;
  }

  // Accepts one connection and answers its upgrade request, on a thread of
  // its own, since the client blocks in the dial meanwhile.
  void serve(UpgradeAnswer answer) {
    // The answer is copied because the caller's argument is gone before the thread finishes; the
    // Peer itself is used through its pointer and must outlive the thread.
    handshake_ = std::async(std::launch::async, [this, answer] {
      acceptor_.accept(socket_);
      boost::beast::flat_buffer buf;
      http::read(socket_, buf, request_);
      http::response<http::empty_body> res{static_cast<http::status>(answer.status), 11};
      if (answer.status == 101) {
        res.set(http::field::upgrade, "websocket");
        res.set(http::field::connection, "Upgrade");
        std::string accept = testing::websocketAcceptKey(request_[http::field::sec_websocket_key]);
        // Four replaced characters keep the length right, so the client has to compare the value
        // to notice.
        res.set(http::field::sec_websocket_accept, answer.wrongAccept ? "AAAA" + accept.substr(4) : accept);
        if (!answer.extensions.empty()) res.set(http::field::sec_websocket_extensions, answer.extensions);
      } else {
        // Adds a Content-Length of zero, which tells the client where the refusal ends although
        // the connection stays open.
        res.prepare_payload();
      }
      http::write(socket_, res);
      if (!answer.trailing.empty()) asio::write(socket_, asio::buffer(answer.trailing));
    });
  }
  // Waits for the handshake thread and rethrows whatever it threw. The future is spent afterwards,
  // so this may be called once per serve.
  void finishHandshake() { handshake_.get(); }
  const http::request<http::empty_body>& request() const { return request_; }

  // Blocks until a whole frame has arrived and returns it unmasked. It neither joins fragments nor
  // inflates: the tests want to see each frame as it was sent.
  Frame readFrame() {
    Frame f;
    unsigned char h[2];
    asio::read(socket_, asio::buffer(h, 2));
    f.fin = h[0] & 0x80;
    f.rsv1 = h[0] & 0x40;
    f.opcode = h[0] & 0x0f;
    f.masked = h[1] & 0x80;
    uint64_t len = h[1] & 0x7f;
    // Values up to 125 are the length itself; 126 and 127 announce a big-endian field of 2 or 8
    // bytes. A payload of 1000 bytes comes as 126, 03, e8: 3 * 256 + 232.
    if (len == 126) {
      unsigned char e[2];
      asio::read(socket_, asio::buffer(e, 2));
      len = (e[0] << 8) | e[1];
      f.lengthBytes = 2;
    } else if (len == 127) {
      unsigned char e[8];
      asio::read(socket_, asio::buffer(e, 8));
      len = 0;
      for (unsigned char b : e) len = (len << 8) | b;
      f.lengthBytes = 8;
    }
    // With a zero key the XOR below changes nothing, so an unmasked frame takes the same path.
    unsigned char key[4] = {0, 0, 0, 0};
    if (f.masked) asio::read(socket_, asio::buffer(key, 4));
    f.payload.resize(len);
    asio::read(socket_, asio::buffer(f.payload));
    for (std::size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
    return f;
  }

  // The defaults give a complete, uncompressed message. A fragmented one starts with fin false and
  // goes on with opcode 0; rsv1 belongs on its first frame only.
  static std::string frame(int opcode, std::string_view payload, bool fin = true, bool rsv1 = false) {
    return testing::serverFrame(opcode, payload, fin, rsv1);
  }
  // Returns when the kernel has taken all the bytes. A payload larger than the socket buffers
  // therefore needs the client reading at the same time, or the test would hang.
  void write(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  void closeSocket() {
    boost::system::error_code ec;
    socket_.close(ec);
  }

 private:
  // Declared first because the acceptor and the socket are built on it and must be destroyed
  // before it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  tcp::socket socket_;
  http::request<http::empty_body> request_;
  // Declared last, so destroyed first: the destructor of a future from std::async waits for its
  // thread, which still uses the members above.
  std::future<void> handshake_;
};

// The time limit turns a dial that hangs into a failed test.
core::ScopePtr testScope() { return core::Scope::WithTimeout(core::Scope::Background(), 10s); }

// Runs the opening exchange to its end and leaves the peer ready for frames. A failed dial is
// recorded as a test failure and gives null, so callers check the pointer before going on.
std::unique_ptr<WebSocket> dialPeer(Peer& peer, UpgradeAnswer answer, WebSocketOptions options,
                                    const std::string& target = "/devtools/page/X") {
  peer.serve(std::move(answer));
  auto ws = dialWebSocket(testScope(), peer.url(target), options);
  peer.finishHandshake();
  EXPECT_TRUE(ws.ok()) << ws.error().message();
  return ws.ok() ? std::move(*ws) : nullptr;
}

// Serves both as the offer expected from the client and as an answer that accepts it in full.
const char* kAcceptedDeflate = "permessage-deflate; server_no_context_takeover; client_no_context_takeover";

// The same seed gives the same text, on purpose. With 64 equally likely characters each byte
// carries 6 bits, so deflate can save only about a quarter: 2000 characters stay near 1500 bytes.
std::string randomText(std::size_t n, unsigned seed = 1) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = alphabet[rng() % 64];
  return s;
}

// ---- the opening exchange ----

TEST(WebSocketDial, SendsTheExactUpgradeRequest) {
  struct Case {
    bool compression;
    const char* wantExtensions;
  };
  for (Case c : {Case{true, kAcceptedDeflate}, Case{false, ""}}) {
    Peer peer;
    auto ws = dialPeer(peer, {}, {.compression = c.compression}, "/devtools/page/ABC?x=1");
    ASSERT_NE(ws, nullptr);
    const auto& req = peer.request();
    EXPECT_EQ(req.method(), http::verb::get);
    EXPECT_EQ(req.target(), "/devtools/page/ABC?x=1");
    EXPECT_EQ(req[http::field::host], "127.0.0.1:" + peer.url().substr(15, peer.url().find('/', 15) - 15));
    EXPECT_EQ(req[http::field::upgrade], "websocket");
    EXPECT_EQ(req[http::field::connection], "Upgrade");
    EXPECT_EQ(req[http::field::sec_websocket_version], "13");
    std::string key(req[http::field::sec_websocket_key]);
    // 16 bytes make six groups of three, the last one padded, and each group becomes 4 characters.
    EXPECT_EQ(key.size(), 24u) << "base64 of 16 random bytes";
    // An absent header reads as an empty string, which is what the case without compression
    // expects.
    EXPECT_EQ(req[http::field::sec_websocket_extensions], c.wantExtensions);
    // The browser rejects connections from origins it does not know.
    EXPECT_EQ(req.find(http::field::origin), req.end());
    // The peer accepted no extension, so the offer alone must not turn compression on.
    EXPECT_FALSE(ws->compressed());
  }
}

TEST(WebSocketDial, CompressionFollowsTheAnswer) {
  struct Case {
    const char* answer;
    bool wantCompressed;
  };
  // A smaller server window restricts only what the server sends, so the client can accept it. The
  // empty answer declines the offer.
  for (Case c : {Case{kAcceptedDeflate, true}, Case{"permessage-deflate", true},
                 Case{"permessage-deflate; server_max_window_bits=10", true}, Case{"", false}}) {
    Peer peer;
    auto ws = dialPeer(peer, {.extensions = c.answer}, {.compression = true});
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(ws->compressed(), c.wantCompressed) << c.answer;
  }
}

TEST(WebSocketDial, FailsOnABadAnswer) {
  struct Case {
    const char* name;
    UpgradeAnswer answer;
    // Whether the client offers compression. When it does not, even a well-formed acceptance is an
    // extension nobody asked for.
    bool compression;
    const char* wantText;
  };
  // The last case would hold the client to a window of 2^9 = 512 bytes, which its compressor does
  // not support; going on would produce messages the server cannot inflate.
  const Case cases[] = {
      {"refused", {.status = 403}, true, "upgrade refused with HTTP 403"},
      {"wrong accept key", {.wrongAccept = true}, true, "Sec-WebSocket-Accept"},
      {"extension not offered", {.extensions = kAcceptedDeflate}, false, "not offered"},
      {"unknown extension", {.extensions = "x-webkit-deflate-frame"}, true, "not offered"},
      {"window the compressor cannot honour", {.extensions = "permessage-deflate; client_max_window_bits=9"}, true,
       "unsupported compression parameter"},
  };
  for (const Case& c : cases) {
    Peer peer;
    peer.serve(c.answer);
    auto ws = dialWebSocket(testScope(), peer.url(), {.compression = c.compression});
    peer.finishHandshake();
    ASSERT_FALSE(ws.ok()) << c.name;
    EXPECT_NE(ws.error().message().find(c.wantText), std::string::npos) << c.name << ": " << ws.error().message();
  }
}

TEST(WebSocketDial, RejectsEndpointsItCannotReach) {
  struct Case {
    std::string url;
    const char* wantText;
  };
  // A port that was just free: nothing listens there.
  int freePort;
  {
    // The acceptor closes at the end of this block, leaving a port number on which a connection is
    // refused.
    asio::io_context ioc;
    tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    freePort = a.local_endpoint().port();
  }
  // The wss case fails at the TCP connection, before TLS begins. The port 9 case must show the
  // hook's own text, which proves that the hook's refusal ends the dial.
  const Case cases[] = {
      {"wss://127.0.0.1:" + std::to_string(freePort) + "/devtools/browser/x", "connect 127.0.0.1:"},
      {"http://127.0.0.1:9222/", "unsupported endpoint scheme"},
      {"not a url", "parse endpoint"},
      {"ws://127.0.0.1:" + std::to_string(freePort) + "/devtools/browser/x", "connect 127.0.0.1:"},
      {"ws://127.0.0.1:9/devtools/browser/x", "network to port 9 forbidden"},
  };
  for (const Case& c : cases) {
    auto ws = dialWebSocket(testScope(), c.url, {});
    ASSERT_FALSE(ws.ok()) << c.url;
    EXPECT_NE(ws.error().message().find(c.wantText), std::string::npos) << c.url << ": " << ws.error().message();
  }
}

TEST(WebSocketDial, ConsultsTheNetworkHookOnceWithHostAndPort) {
  ASSERT_TRUE(kHookInstalled);
  // The log is shared by all tests in the program, so only its growth means anything.
  std::size_t before = hookCalls().size();
  Peer peer;
  auto ws = dialPeer(peer, {}, {});
  ASSERT_NE(ws, nullptr);
  auto calls = hookCalls();
  ASSERT_EQ(calls.size(), before + 1);
  std::string url = peer.url();
  EXPECT_EQ(calls.back(), "tcp 127.0.0.1:" + url.substr(15, url.find('/', 15) - 15));
  // wss passes the same check, once, whatever becomes of the dial.
  EXPECT_FALSE(dialWebSocket(testScope(), "wss://127.0.0.1:9/devtools/browser/x", {}).ok());
  calls = hookCalls();
  ASSERT_EQ(calls.size(), before + 2);
  EXPECT_EQ(calls.back(), "tcp 127.0.0.1:9");
}

// How an IPv6 socket reaches a local listener on this machine: the IPv6
// loopback where there is one, else an IPv4-mapped address, which an IPv6
// socket reaches over IPv4. Empty when neither works.
struct IPv6Route {
  std::string listenOn;    // the Peer's address
  std::string hostInURL;   // the bracketed host to dial
};

// Each step runs only if the one before left no error, so a machine without IPv6 sockets falls
// through to the second attempt. The listeners made here are only probes and close on return; the
// Peer binds its own port later.
IPv6Route ipv6Route() {
  asio::io_context ioc;
  boost::system::error_code ec;
  tcp::acceptor v6(ioc);
  v6.open(tcp::v6(), ec);
  if (!ec) v6.bind(tcp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (!ec) return {"::1", "[::1]"};
  tcp::acceptor v4(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket probe(ioc);
  // No accept is needed: the kernel completes the connection for a listening socket by itself.
  probe.connect(tcp::endpoint(asio::ip::make_address("::ffff:127.0.0.1"), v4.local_endpoint().port()), ec);
  if (!ec) return {"127.0.0.1", "[::ffff:127.0.0.1]"};
  return {};
}

TEST(WebSocketDial, KeepsTheBracketsOfAnIPv6HostInTheHostHeader) {
  IPv6Route route = ipv6Route();
  if (route.listenOn.empty()) GTEST_SKIP() << "no IPv6 socket can reach a local listener here";
  // Without brackets, the colon before the port could not be told from those inside the address,
  // so the Host header must carry them just as the URL does.
  Peer peer(route.listenOn);
  std::string port = std::to_string(peer.port());
  peer.serve({});
  auto ws = dialWebSocket(testScope(), "ws://" + route.hostInURL + ":" + port + "/devtools/browser/x", {});
  peer.finishHandshake();
  ASSERT_TRUE(ws.ok()) << ws.error().message();
  EXPECT_EQ(peer.request()[http::field::host], route.hostInURL + ":" + port);
}

TEST(WebSocketDial, EndsWithItsScope) {
  // A listener that never answers the upgrade: the dial waits until the
  // scope ends, then returns the scope's error at once.
  asio::io_context ioc;
  // The kernel completes the TCP connection although nothing calls accept, so the dial gets past
  // connecting and waits for the HTTP answer.
  tcp::acceptor a(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string url = "ws://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/devtools/browser/x";
  struct Case {
    const char* name;
    bool cancel;
  };
  for (Case c : {Case{"deadline", false}, Case{"cancel", true}}) {
    // The cancel case gets a deadline far beyond the cancellation at 200 ms, so the two ways of
    // ending cannot be confused.
    auto scope = core::Scope::WithTimeout(core::Scope::Background(), c.cancel ? 10s : 200ms);
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([scope] {
        std::this_thread::sleep_for(200ms);
        scope->cancel();
      });
    }
    auto start = core::Clock::now();
    auto ws = dialWebSocket(scope, url, {});
    auto took = core::Clock::now() - start;
    // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
    // joinable would terminate the program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(ws.ok()) << c.name;
    EXPECT_TRUE(ws.error().is(c.cancel ? core::Scope::Cancelled() : core::Scope::DeadlineExceeded())) << c.name;
    EXPECT_LT(took, 2s) << c.name;
  }
}

// ---- outgoing messages ----

TEST(WebSocketWrite, EachMessageIsOneMaskedFinalTextFrame) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t wantLengthBytes;  // for the uncompressed frame
  };
  // The sizes sit on both sides of each change in the length encoding: 125 is the last that fits
  // the second header byte, 65535 the last that fits two extra bytes.
  const Case sizes[] = {{"empty", 0, 0},        {"125", 125, 0},          {"126", 126, 2},
                        {"65535", 65535, 2},   {"65536", 65536, 8},      {"1 MiB", 1 << 20, 8}};
  for (bool deflate : {false, true}) {
    Peer peer;
    // Compression is offered in both rounds; the peer's answer decides whether it is used.
    auto ws = dialPeer(peer, {.extensions = deflate ? kAcceptedDeflate : ""}, {.compression = true});
    ASSERT_NE(ws, nullptr);
    for (const Case& c : sizes) {
      std::string msg = randomText(c.size, static_cast<unsigned>(c.size));
      // The write runs on its own thread because a frame of 1 MiB may not fit the socket buffers,
      // and would then block until the peer reads.
      auto written = std::async(std::launch::async, [&] { return ws->writeMessage(msg); });
      Frame f = peer.readFrame();
      ASSERT_TRUE(written.get().ok()) << c.name;
      EXPECT_TRUE(f.fin) << c.name;
      EXPECT_EQ(f.opcode, 1) << c.name;
      EXPECT_TRUE(f.masked) << c.name;
      EXPECT_EQ(f.rsv1, deflate) << c.name;
      if (deflate) {
        EXPECT_EQ(rawInflate(f.payload), msg) << c.name;
      } else {
        EXPECT_EQ(f.lengthBytes, c.wantLengthBytes) << c.name;
        EXPECT_EQ(f.payload, msg) << c.name;
      }
    }
  }
}

// Inflates message after message with one zlib stream that is never reset,
// as the browser does: a message that ended the deflate stream (a final
// block) would leave it unable to take the next one.
class BrowserLikeInflater {
 public:
  BrowserLikeInflater() { inflateInit2(&zs_, -15); }
  ~BrowserLikeInflater() { inflateEnd(&zs_); }
  // Returns the text, or "<stream ended>" / "<error>".
  std::string inflateMessage(std::string payload) {
    payload.append("\x00\x00\xff\xff", 4);
    std::string out;
    char buf[1 << 16];
    zs_.next_in = reinterpret_cast<Bytef*>(payload.data());
    zs_.avail_in = static_cast<uInt>(payload.size());
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(buf);
      zs_.avail_out = sizeof buf;
      int rc = inflate(&zs_, Z_SYNC_FLUSH);
      out.append(buf, sizeof buf - zs_.avail_out);
      if (rc == Z_STREAM_END) return "<stream ended>";
      // Z_BUF_ERROR only says that no progress was possible, for instance when the previous round
      // filled the buffer exactly and nothing was left. It is not a sign of corrupt data.
      if (rc != Z_OK && rc != Z_BUF_ERROR) return "<error>";
      // The message is complete only when the input is used up and the output buffer was not
      // filled; a full buffer may mean that more is pending.
      if (zs_.avail_in == 0 && zs_.avail_out != 0) return out;
    }
  }

 private:
  z_stream zs_{};
};

TEST(WebSocketWrite, CompressedMessagesAreIndependentAndNeverEndTheStream) {
  Peer peer;
  auto ws = dialPeer(peer, {.extensions = kAcceptedDeflate}, {.compression = true});
  ASSERT_NE(ws, nullptr);
  BrowserLikeInflater continuous;
  // The first two texts are identical, since both use the default seed. A compressor that kept its
  // window would send the second as references into the first, and rawInflate, which starts with
  // an empty window, could not restore it. The last message takes several rounds of the 64 KiB
  // output buffer.
  const std::string messages[] = {randomText(5000), randomText(5000), "", "{\"id\":3}", std::string(300000, 'a')};
  for (const std::string& msg : messages) {
    auto written = std::async(std::launch::async, [&] { return ws->writeMessage(msg); });
    Frame f = peer.readFrame();
    ASSERT_TRUE(written.get().ok());
    // With client_no_context_takeover the server may inflate each message
    // with a fresh window...
    EXPECT_TRUE(rawInflate(f.payload) == msg) << msg.size();
    // ...or keep one stream going, which only works if no message ended it.
    EXPECT_TRUE(continuous.inflateMessage(f.payload) == msg) << msg.size();
  }
}

TEST(WebSocketWrite, KeepsNoLargeBufferBetweenMessages) {
  // A frame request of megabytes goes out, and the connection then waits for
  // the next one: what it compressed into must not stay with it, one more
  // copy of a frame beside those in flight.
  if (platform::heapBytesInUse() == 0) GTEST_SKIP() << "the C library does not tell its heap use";
  for (bool deflate : {false, true}) {
    Peer peer;
    auto ws = dialPeer(peer, {.extensions = deflate ? kAcceptedDeflate : ""}, {.compression = true});
    ASSERT_NE(ws, nullptr);
    const std::size_t before = platform::heapBytesInUse();
    {
      auto written = std::async(std::launch::async, [&] { return ws->writeMessage(randomText(8 << 20)); });
      Frame f = peer.readFrame();
      ASSERT_TRUE(written.get().ok());
      EXPECT_EQ(f.rsv1, deflate);
    }
    const std::size_t after = platform::heapBytesInUse();
    EXPECT_LT(after, before + (2u << 20)) << (deflate ? "compressed" : "plain") << ": " << ((after - before) >> 10)
                                          << " KiB kept after an 8 MiB message";
  }
}

TEST(WebSocketWrite, RefusesTooLargeMessagesAndStaysUsable) {
  // Limit 1000: an uncompressed frame carries at most 1000 - 8 bytes (2 + 2
  // length + 4 mask header bytes) once the payload needs the 16-bit length.
  struct Case {
    const char* name;
    bool deflate;
    std::string message;
    bool wantRefused;
  };
  const Case cases[] = {
      {"frame exactly at the limit", false, std::string(992, 'a'), false},
      {"frame one byte over", false, std::string(993, 'a'), true},
      {"compressed frame over the limit", true, randomText(2000), true},
      // 1200 characters of base64 go out in some 970 bytes.
      {"compressed: only the size on the wire counts", true, randomText(1200), false},
  };
  for (const Case& c : cases) {
    Peer peer;
    auto ws = dialPeer(peer, {.extensions = c.deflate ? kAcceptedDeflate : ""},
                       {.writeLimit = 1000, .compression = true});
    ASSERT_NE(ws, nullptr);
    core::Error err = ws->writeMessage(c.message);
    if (!c.wantRefused) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
      (void)peer.readFrame();
      continue;
    }
    ASSERT_FALSE(err.ok()) << c.name;
    EXPECT_NE(err.message().find("message too large"), std::string::npos) << c.name << ": " << err.message();
    // Nothing of the refused message went out, and the next one does.
    ASSERT_TRUE(ws->writeMessage("next").ok()) << c.name;
    Frame f = peer.readFrame();
    EXPECT_EQ(c.deflate ? rawInflate(f.payload) : f.payload, "next") << c.name;
  }
}

TEST(WebSocketWrite, WritesWithoutWaitingAsFarAsTheSocketTakes) {
  // The peer reads nothing until the socket is full. The offers that went
  // out whole, the last one (of which the socket took only the start, or
  // nothing) and one written behind it must all arrive, each whole and in
  // order, once the writes that finish them run.
  using WriteNow = MessageStream::WriteNow;
  struct Case {
    const char* name;
    bool deflate;
    std::size_t size;
    bool finishExplicitly;  // else the next write sends the rest first
  };
  const Case cases[] = {
      {"plain, finished on its own", false, 64 * 1024, true},
      {"compressed, finished by the next write", true, 64 * 1024, false},
  };
  for (const Case& c : cases) {
    Peer peer;
    auto ws = dialPeer(peer, {.extensions = c.deflate ? kAcceptedDeflate : ""}, {.compression = true});
    ASSERT_NE(ws, nullptr);
    std::vector<std::string> sent;
    WriteNow last = WriteNow::kWritten;
    auto offers = std::async(std::launch::async, [&] {
      for (unsigned i = 0; i < 10000 && last == WriteNow::kWritten; ++i) {
        std::string msg = randomText(c.size, i);
        core::Result<WriteNow> now = ws->writeMessageIfReady(msg);
        if (!now.ok()) return now.error();
        last = *now;
        sent.push_back(randomText(c.size, i));
        EXPECT_TRUE(last != WriteNow::kNotNow || msg == sent.back()) << c.name << ": refused, and changed";
      }
      return core::Error();
    });
    ASSERT_EQ(offers.wait_for(20s), std::future_status::ready) << c.name << ": an offer waited for the peer";
    ASSERT_TRUE(offers.get().ok()) << c.name;
    ASSERT_NE(last, WriteNow::kWritten) << c.name << ": the socket never filled";
    // Behind a message begun, nothing else is taken, and what is refused is
    // left as it came.
    std::string behind = randomText(100, 1u << 30);
    if (last == WriteNow::kStarted) {
      core::Result<WriteNow> now = ws->writeMessageIfReady(behind);
      ASSERT_TRUE(now.ok()) << c.name;
      EXPECT_EQ(*now, WriteNow::kNotNow) << c.name;
      EXPECT_EQ(behind, randomText(100, 1u << 30)) << c.name;
    }
    auto rest = std::async(std::launch::async, [&] {
      core::Error e;
      if (last == WriteNow::kNotNow) {
        e = ws->writeMessage(sent.back());
      } else if (c.finishExplicitly) {
        e = ws->finishWrite();
      }
      return e ? e : ws->writeMessage(behind);
    });
    sent.push_back(randomText(100, 1u << 30));
    for (std::size_t i = 0; i < sent.size(); ++i) {
      Frame f = peer.readFrame();
      EXPECT_TRUE(f.fin && f.masked && f.opcode == 1) << c.name << ", message " << i;
      EXPECT_EQ(f.rsv1, c.deflate) << c.name << ", message " << i;
      ASSERT_TRUE((c.deflate ? rawInflate(f.payload) : f.payload) == sent[i]) << c.name << ", message " << i;
    }
    ASSERT_TRUE(rest.get().ok()) << c.name;
  }
}

TEST(WebSocketWrite, AFailedWriteFailsLaterWritesWithTheSameError) {
  Peer peer;
  auto ws = dialPeer(peer, {}, {});
  ASSERT_NE(ws, nullptr);
  peer.closeSocket();
  core::Error first;
  // The first writes may still land in the kernel's buffer before the
  // peer's reset is seen.
  for (int i = 0; i < 100 && first.ok(); ++i) {
    first = ws->writeMessage(std::string(64 * 1024, 'x'));
    if (first.ok()) std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(first.ok());
  // A refusal for size leaves the connection usable, so it would not be the lasting failure this
  // test is after.
  EXPECT_EQ(first.message().find("message too large"), std::string::npos);
  EXPECT_EQ(ws->writeMessage("small"), first);
}

// ---- incoming messages ----

TEST(WebSocketRead, AssemblesEveryKindOfMessage) {
  PeerDeflater z;
  // At 3 MiB the text needs the 64-bit length field and outgrows a single read.
  std::string big = randomText(3 << 20);
  std::string c1 = z.compress("hello compressed");
  std::string c2 = z.compress(big);
  std::string cFinal = z.compress("ends with a final block", true);
  struct Case {
    const char* name;
    std::string wire;
    std::string want;
  };
  // The compressed, fragmented case cuts the deflate data at arbitrary bytes and marks only its
  // first frame as compressed, so the fragments must be treated as one deflate stream.
  const Case cases[] = {
      {"text", Peer::frame(1, "hello"), "hello"},
      {"empty", Peer::frame(1, ""), ""},
      {"binary", Peer::frame(2, "bin"), "bin"},
      {"fragmented", Peer::frame(1, "he", false) + Peer::frame(0, "ll", false) + Peer::frame(0, "o"), "hello"},
      {"ping between fragments", Peer::frame(1, "he", false) + Peer::frame(9, "p") + Peer::frame(0, "llo"), "hello"},
      {"64-bit length", Peer::frame(1, big), big},
      {"compressed", Peer::frame(1, c1, true, true), "hello compressed"},
      {"compressed, fragmented",
       Peer::frame(1, c2.substr(0, 1000), false, true) + Peer::frame(0, c2.substr(1000, 70000), false) +
           Peer::frame(0, c2.substr(71000)),
       big},
      {"compressed, final block", Peer::frame(1, cFinal, true, true), "ends with a final block"},
  };
  // One connection carries all the cases, so each read must consume exactly its own frames and
  // leave the stream at a frame boundary.
  Peer peer;
  auto ws = dialPeer(peer, {.extensions = kAcceptedDeflate}, {.compression = true});
  ASSERT_NE(ws, nullptr);
  for (const Case& c : cases) {
    // Written from another thread because the 3 MiB cases can fill the socket buffers before the
    // client starts to read.
    auto wrote = std::async(std::launch::async, [&] { peer.write(c.wire); });
    auto got = ws->readMessage();
    wrote.get();
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->size(), c.want.size()) << c.name;
    EXPECT_TRUE(*got == c.want) << c.name;
  }
}

TEST(WebSocketRead, AnswersPingsWithPongs) {
  Peer peer;
  auto ws = dialPeer(peer, {}, {});
  ASSERT_NE(ws, nullptr);
  // Both frames are sent together: a single readMessage must deal with the ping on its way and
  // return the text behind it.
  peer.write(Peer::frame(9, "are you there") + Peer::frame(1, "after"));
  auto got = ws->readMessage();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "after");
  Frame pong = peer.readFrame();
  EXPECT_EQ(pong.opcode, 10);
  EXPECT_TRUE(pong.masked);
  EXPECT_EQ(pong.payload, "are you there");
}

TEST(WebSocketRead, KeepsTheWindowWhenTheServerDoes) {
  // Without server_no_context_takeover the server's messages may refer back
  // into earlier ones.
  PeerDeflater z;
  std::string text = randomText(2000);
  std::string first = z.compress(text);
  std::string second = z.compress(text);  // mostly a back reference
  // Makes sure the case tests what it means to: 2000 repeated bytes need only about eight matches
  // of at most 258 bytes each, so a short result proves that the second message depends on the
  // first.
  ASSERT_LT(second.size(), 100u);
  Peer peer;
  auto ws = dialPeer(peer, {.extensions = "permessage-deflate; client_no_context_takeover"}, {.compression = true});
  ASSERT_NE(ws, nullptr);
  peer.write(Peer::frame(1, first, true, true) + Peer::frame(1, second, true, true));
  for (int i = 0; i < 2; ++i) {
    auto got = ws->readMessage();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, text) << "message " << i;
  }
}

TEST(WebSocketRead, ReadsFramesThatCameWithTheUpgradeAnswer) {
  Peer peer;
  // The client may receive this frame in the same read as the HTTP answer, so bytes left over from
  // the upgrade must reach the frame reader.
  auto ws = dialPeer(peer, {.trailing = Peer::frame(1, "early")}, {});
  ASSERT_NE(ws, nullptr);
  auto got = ws->readMessage();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "early");
}

TEST(WebSocketRead, EndsOnCloseFramesFailuresAndClose) {
  struct Case {
    const char* name;
    std::string wire;  // sent, then the peer's socket closes
    const char* wantText;
  };
  // The close code is big-endian: 03 e9 is 3 * 256 + 233 = 1001. The truncated frame keeps its two
  // header bytes and two of the six payload bytes it announces.
  const Case cases[] = {
      {"close frame", Peer::frame(8, std::string("\x03\xe9", 2) + "going away"),
       "peer closed the connection (code 1001: going away)"},
      {"end of stream", "", "connection closed by peer"},
      {"end inside a frame", Peer::frame(1, "abcdef").substr(0, 4), "connection closed by peer"},
      {"compressed without negotiation", Peer::frame(1, "x", true, true), "without negotiated compression"},
      {"continuation without a start", Peer::frame(0, "x"), "continuation frame"},
  };
  for (const Case& c : cases) {
    Peer peer;
    auto ws = dialPeer(peer, {}, {});
    ASSERT_NE(ws, nullptr);
    if (!c.wire.empty()) peer.write(c.wire);
    peer.closeSocket();
    auto got = ws->readMessage();
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().message().find(c.wantText), std::string::npos) << c.name << ": " << got.error().message();
  }
}

TEST(WebSocketRead, RefusesMessagesOverTheIncomingLimit) {
  // Limit 1000. Whatever the peer declares, gathers or inflates to beyond
  // it ends the stream; a message of exactly 1000 bytes passes.
  auto compressed = [](std::size_t n) { return PeerDeflater().compress(std::string(n, 'a')); };
  // 81 is a final text frame, 7f announces an 8-byte length, and 40 in its top byte makes 2^62.
  // The explicit size keeps the zero bytes in the string. The client has to refuse on the header
  // alone, as no payload follows.
  std::string declaredHuge("\x81\x7f\x40\x00\x00\x00\x00\x00\x00\x00", 10);  // 2^62 bytes, none sent
  struct Case {
    const char* name;
    std::string wire;
    const char* wantText;  // null: the message passes
  };
  const Case cases[] = {
      {"a frame at the limit", Peer::frame(1, std::string(1000, 'a')), nullptr},
      {"a frame one byte over", Peer::frame(1, std::string(1001, 'a')), "exceeds the limit of 1000 bytes"},
      {"fragments over the limit together",
       Peer::frame(1, std::string(600, 'a'), false) + Peer::frame(0, std::string(401, 'a')),
       "exceeds the limit of 1000 bytes"},
      {"a declared length far beyond what is sent", declaredHuge, "exceeds the limit of 1000 bytes"},
      {"inflating to the limit", Peer::frame(1, compressed(1000), true, true), nullptr},
      {"inflating one byte over", Peer::frame(1, compressed(1001), true, true),
       "exceeds the limit of 1000 bytes after inflation"},
  };
  for (const Case& c : cases) {
    Peer peer;
    auto ws = dialPeer(peer, {.extensions = kAcceptedDeflate}, {.compression = true, .readLimit = 1000});
    ASSERT_NE(ws, nullptr);
    peer.write(c.wire);
    auto got = ws->readMessage();
    if (c.wantText == nullptr) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, std::string(1000, 'a')) << c.name;
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_NE(got.error().message().find(c.wantText), std::string::npos) << c.name << ": " << got.error().message();
    // The rest of the frame was never read: the stream stays failed rather
    // than taking payload bytes for the next frame's header.
    peer.closeSocket();
    // With the peer's socket closed, a client that went back to the stream would report something
    // else, so an equal error shows that the first one was kept.
    EXPECT_EQ(ws->readMessage().error(), got.error()) << c.name;
  }
}

TEST(WebSocketClose, UnblocksAReadAtOnce) {
  Peer peer;
  auto ws = dialPeer(peer, {}, {});
  ASSERT_NE(ws, nullptr);
  auto reading = std::async(std::launch::async, [&] { return ws->readMessage(); });
  // Gives the reader time to block, so that close has a waiting read to interrupt.
  std::this_thread::sleep_for(50ms);
  ws->close();
  ASSERT_EQ(reading.wait_for(2s), std::future_status::ready);
  auto got = reading.get();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("stream closed"), std::string::npos) << got.error().message();
  EXPECT_FALSE(ws->writeMessage("after close").ok());
  ws->close();  // a second close is harmless
}

// ---- the compressor on its own ----

// Small messages and large ones are coded apart; text that repeats
// (matches), bytes outside base64 (other codes) and every length of a
// short message's tail pass as well, each message on its own and one
// after the other through an inflater that keeps its window.
TEST(MessageDeflater, RoundTripsThroughTheInflater) {
  MessageDeflater d;
  MessageInflater in(true);
  MessageInflater windowKept(false);
  std::string repeating;
  while (repeating.size() < 200000) repeating += "{\"id\":17,\"data\":\"" + randomText(50, 7) + "\"}";
  std::string binary(70000, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 2654435761u) >> 13);
  std::string everyByte;
  for (int round = 0; round < 3; ++round) {
    for (int c = 255; c >= 0; --c) everyByte += static_cast<char>(c);
  }
  const std::string texts[] = {"",
                               "a",
                               "\xff",
                               "ab",
                               "abc",
                               "abcd",
                               "\x01\x02\x03\x04\x05",
                               "{\"id\":1,\"method\":\"Page.enable\"}",
                               everyByte,
                               randomText(100000, 1),
                               repeating,
                               binary,
                               randomText(256 * 1024 - 1, 2),
                               randomText(256 * 1024, 3),
                               randomText(std::size_t{5} << 20, 4)};
  for (const std::string& text : texts) {
    std::string packed, back;
    ASSERT_TRUE(d.compress(text, packed).ok()) << text.size();
    // A limit of exactly the message's size lets it through.
    ASSERT_TRUE(in.inflate(packed, back, text.size()).ok()) << text.size();
    EXPECT_TRUE(back == text) << text.size();
    back.clear();
    ASSERT_TRUE(windowKept.inflate(packed, back, text.size()).ok()) << text.size();
    EXPECT_TRUE(back == text) << text.size();
    if (text.size() >= 100000) {
      EXPECT_LT(packed.size(), text.size()) << text.size();
    }
    // Text that no code shrinks grows by a few bytes at most.
    EXPECT_LE(packed.size(), text.size() + text.size() / 64 + 16) << text.size();
    // Base64 text at about six bits a character, whichever way it went.
    bool base64Only = text.find_first_not_of(
                          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") == std::string::npos;
    if (base64Only && text.size() >= 100000) {
      EXPECT_LT(packed.size(), text.size() / 100 * 77) << text.size();
    }
  }
}

TEST(MessageInflater, RejectsCorruptData) {
  MessageInflater in(true);
  std::string out;
  // The first three bits of ff announce a final block of the reserved type 3, so the data is
  // invalid from its first byte.
  EXPECT_FALSE(in.inflate("\xff\xff\xff\xff garbage", out, 1000).ok());
}

TEST(MessageInflater, StopsAtItsLimitWithoutTakingTheMemoryOfTheWhole) {
  // 64 MiB of zeros in some 64 KiB of deflate.
  PeerDeflater z;
  // A deflate match covers at most 258 bytes and can cost as little as two bits, which is how 64
  // MiB of zeros shrink about a thousandfold.
  std::string bomb = z.compress(std::string(64 << 20, '\0'));
  ASSERT_LT(bomb.size(), 100u << 10);
  MessageInflater in(true);
  // Filled beforehand, so the test can tell output restored to its earlier content from output
  // merely cleared.
  std::string out = "kept";
  core::Error err = in.inflate(bomb, out, 1 << 20);
  EXPECT_TRUE(err.is(MessageInflater::OverLimit())) << err.message();
  EXPECT_EQ(out, "kept") << "nothing of a refused message is left behind";
  // The allowance is four times the limit, which leaves room for a buffer that grows in steps, yet
  // is far below the 64 MiB of the whole message.
  EXPECT_LT(out.capacity(), 4u << 20) << "memory in proportion to the limit, not to the message";
  // The inflater goes on with the next message.
  std::string next;
  // Comes from the same deflater but shares no text with the zeros, so it holds no reference into
  // the refused message and can be inflated without it.
  ASSERT_TRUE(in.inflate(z.compress("after"), next, 1 << 20).ok());
  EXPECT_EQ(next, "after");
}

}  // namespace
}  // namespace cdpclient
