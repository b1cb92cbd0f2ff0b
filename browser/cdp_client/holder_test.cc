/*
 * Exercises the holder from dialling to closing, mostly against a fake DevTools server on loopback
 * and once over a scripted stream. The wss tests put a TLS proxy in front of the same kind of
 * server and point SSL_CERT_FILE at a test authority. A call that must be pending while the server
 * acts runs in std::async, and the test waits for its request to arrive before it drops the
 * connection or sends too much. Errors are compared by their text, whole or by prefix, so a change
 * of wording in the layers below shows up here.
 */
#include "browser/cdp_client/holder.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "browser/cdp_client/fake_cdp_server.h"
#include "browser/cdp_client/scripted_stream.h"
#include "browser/cdp_client/tls_proxy.h"
#include "browser/cdp_client/websocket.h"
#include "platform/testing/scoped_env.h"
#include "platform/thread.h"

namespace cdpclient {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeCdpServer;
using testing::FakeReply;
using testing::FakeRequest;

// Gives each call a fresh 20 second deadline, so a reply that never comes turns into a failed call
// instead of a hanging test.
core::ScopePtr testScope() { return core::Scope::WithTimeout(core::Scope::Background(), 20s); }

// Records a failure and returns null, because gtest's ASSERT macros cannot be used in a function
// that returns a value. Callers therefore check for null with ASSERT_NE before they use the
// holder.
std::shared_ptr<Holder> mustHold(const std::string& endpoint, Dialer dialer = nullptr) {
  auto h = NewHolder(testScope(), endpoint, std::move(dialer));
  EXPECT_TRUE(h.ok()) << h.error().message();
  return h.ok() ? *h : nullptr;
}

TEST(NewHolder, OpensTheConnectionAndSendsNothing) {
  FakeCdpServer server;
  auto holder = mustHold(server.browserEndpoint());
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(holder->conn, nullptr);
  EXPECT_TRUE(holder->IsHealthy());
  auto upgrades = server.upgrades();
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].path, server.browserPath());
  EXPECT_EQ(upgrades[0].extensions, "permessage-deflate; server_no_context_takeover; client_no_context_takeover");
  // Here the timeout is the passing outcome: no request may arrive within the 100 ms.
  EXPECT_FALSE(server.waitForRequests(1, 100ms));
}

TEST(NewHolder, FailsWithTheDialError) {
  FakeCdpServer refusing;
  refusing.refuseUpgrades(true);
  int freePort;
  {
    // Binding to port 0 lets the system pick an unused port. The acceptor closes at the end of
    // this block, so nothing listens there when the case dials it.
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    freePort = a.local_endpoint().port();
  }
  // Cancelled before any dialling. Its case uses the refusing server, so the expected text also
  // shows that the ended scope is reported and not the 403.
  auto cancelled = core::Scope::WithCancel(nullptr);
  cancelled->cancel();
  struct Case {
    const char* name;
    std::string endpoint;
    Dialer dialer;
    core::ScopePtr scope;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"upgrade refused", refusing.browserEndpoint(), nullptr, testScope(),
       "dial CDP WebSocket endpoint: upgrade refused with HTTP 403"},
      {"nothing listening", "ws://127.0.0.1:" + std::to_string(freePort) + "/devtools/browser/x", nullptr, testScope(),
       "dial CDP WebSocket endpoint: connect 127.0.0.1:"},
      {"scope ended", refusing.browserEndpoint(), nullptr, cancelled, "dial CDP WebSocket endpoint: scope cancelled"},
      {"dialer failed", "ws://anything/",
       [](const core::ScopePtr&, const std::string&) -> core::Result<std::unique_ptr<MessageStream>> {
         return core::Error::New("no route");
       },
       testScope(), "dial CDP WebSocket endpoint: no route"},
  };
  for (const Case& c : cases) {
    auto h = NewHolder(c.scope, c.endpoint, c.dialer);
    ASSERT_FALSE(h.ok()) << c.name;
    EXPECT_TRUE(h.error().message().starts_with(c.wantPrefix)) << c.name << ": " << h.error().message();
  }
}

TEST(NewHolder, ADialerReplacesTheWebSocket) {
  // Shared between the test and the stream, so the test can still feed and inspect the traffic
  // after the stream has moved into the connection.
  auto pipe = std::make_shared<testing::Pipe>();
  std::string dialedEndpoint;
  core::ScopePtr scope = testScope();
  const core::Scope* dialedScope = nullptr;
  // Nothing listens at this endpoint; only the dialer's stream is used.
  auto holder = mustHold("ws://127.0.0.1:1/devtools/page/T", [&](const core::ScopePtr& s, const std::string& endpoint)
                                                                  -> core::Result<std::unique_ptr<MessageStream>> {
    dialedEndpoint = endpoint;
    dialedScope = s.get();
    return std::unique_ptr<MessageStream>(std::make_unique<testing::ScriptedStream>(pipe));
  });
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(dialedEndpoint, "ws://127.0.0.1:1/devtools/page/T");
  EXPECT_NE(dialedScope, nullptr);
  // enable() blocks until its reply comes, so it runs on another thread while this one plays the
  // browser.
  auto called = std::async(std::launch::async, [&] { return holder->client.runtime.enable(testScope()); });
  // The reply is delivered only after the request has begun to go out; sent earlier, id 1 would
  // match no pending call.
  ASSERT_TRUE(pipe->waitForWritesStarted(1));
  pipe->deliver(R"({"id":1,"result":{}})");
  EXPECT_TRUE(called.get().ok());
  // A command without arguments goes out with no "params" member at all, and the ids of a new
  // connection start at 1.
  EXPECT_EQ(pipe->writtenMessages(), std::vector<std::string>{R"({"id":1,"method":"Runtime.enable"})"});
}

TEST(Holder, CreateHiddenTargetSendsExactlyUrlBackgroundHidden) {
  FakeCdpServer server;
  auto holder = mustHold(server.browserEndpoint());
  ASSERT_NE(holder, nullptr);
  auto t = holder->CreateHiddenTarget(testScope(), "about:blank");
  ASSERT_TRUE(t.ok()) << t.error().message();
  // No handler is set, so the id comes from the server's default answer to Target.createTarget.
  EXPECT_EQ(t->targetId, "FAKETARGET1");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Comparing the raw text, not the parsed params, also fixes the member order and shows that
  // unset arguments such as width are absent.
  EXPECT_EQ(reqs[0].text,
            R"({"id":1,"method":"Target.createTarget","params":{"url":"about:blank","background":true,"hidden":true}})");
}

TEST(Holder, CreateHiddenTargetPassesCallErrorsOnUnchanged) {
  FakeCdpServer server;
  auto holder = mustHold(server.browserEndpoint());
  ASSERT_NE(holder, nullptr);
  // One handler serves all the cases and picks its reply by the url. For "never answered" it sends
  // nothing, so only the scope can end that call.
  server.handle("Target.createTarget", [](const FakeRequest& r) {
    std::string url(r.params.at("url").as_string());
    if (url == "error") return FakeReply::Error(-32000, "Failed to open a new tab");
    if (url == "no id") return FakeReply::Result({{"other", 1}});
    return FakeReply::None();
  });
  // The 100 ms start here and not at the call. That does no harm to the first two cases, which
  // have scopes of their own.
  auto cancelled = core::Scope::WithTimeout(core::Scope::Background(), 100ms);
  struct Case {
    const char* url;
    core::ScopePtr scope;
    std::string want;
  };
  const Case cases[] = {
      {"error", testScope(), "Failed to open a new tab (code -32000)"},
      {"no id", testScope(), "Target.createTarget: decode result: no targetId"},
      {"never answered", cancelled, "deadline exceeded"},
  };
  for (const Case& c : cases) {
    auto t = holder->CreateHiddenTarget(c.scope, c.url);
    ASSERT_FALSE(t.ok()) << c.url;
    EXPECT_EQ(t.error().message(), c.want) << c.url;
  }
  EXPECT_TRUE(holder->Close().ok());
  auto t = holder->CreateHiddenTarget(testScope(), "after close");
  // Equality with the connection's own closing error shows that CreateHiddenTarget puts no prefix
  // of its own in front of a call error.
  EXPECT_EQ(t.error(), holder->conn->closingError());
  EXPECT_EQ(t.error().message(), "connection closing");
}

TEST(Holder, CloseClosesTheConnectionAndKeepsTheFields) {
  FakeCdpServer server;
  auto holder = mustHold(server.browserEndpoint());
  ASSERT_NE(holder, nullptr);
  Connection* before = holder->conn.get();
  EXPECT_TRUE(Holder::Close(holder).ok());
  EXPECT_EQ(holder->conn.get(), before);
  EXPECT_FALSE(holder->IsHealthy());
  // The client works on the connection that the holder closed, so its calls must fail as well.
  EXPECT_TRUE(holder->client.runtime.enable(testScope()).is(Connection::Closing()));
  core::Error second = holder->Close();
  EXPECT_EQ(second, holder->conn->closingError()) << "a second close returns the closing error";
  EXPECT_EQ(second.message(), "connection closing");
  EXPECT_EQ(holder->conn.get(), before);
  EXPECT_TRUE(Holder::Close(nullptr).ok()) << "an absent holder closes without error";
}

TEST(Holder, CloseReportsAConnectionThatBrokeFirst) {
  FakeCdpServer server;
  auto holder = mustHold(server.browserEndpoint());
  ASSERT_NE(holder, nullptr);
  server.dropConnections();
  // The drop is noticed in the background, so this polls for up to 200 x 10 ms = 2 seconds, and
  // the assertion after it catches a connection that never noticed.
  for (int i = 0; i < 200 && holder->IsHealthy(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(holder->IsHealthy());
  core::Error err = holder->Close();
  // Closing after a failure returns the cause that broke the connection, not success.
  EXPECT_TRUE(err.message().starts_with("connection closing: read: ")) << err.message();
}

TEST(Holder, RefusesMessagesOverTheOutgoingLimitAndStaysUsable) {
  // Declined compression makes the frame's size that of the message.
  FakeCdpServer server({.compression = false});
  auto holder = mustHold(server.browserEndpoint());
  ASSERT_NE(holder, nullptr);
  // {"id":N,"method":"X.big","params":{"v":"aaa..."}} in one frame of
  // 14 header bytes plus the text.
  auto sizedCall = [&](int64_t id, std::size_t wire) {
    std::string head = "{\"id\":" + std::to_string(id) + ",\"method\":\"X.big\",\"params\":";
    // For id 1 the head has 34 characters, so fixed is 14 + 34 + 8 for the empty params object + 1
    // for the closing brace = 57. A frame at the limit then carries 103809024 - 57 = 103808967
    // letters.
    std::size_t fixed = 14 + head.size() + std::string(R"({"v":""})").size() + 1;
    std::string params = "{\"v\":\"" + std::string(wire - fixed, 'a') + "\"}";
    // 99 MiB through the fake server takes tens of seconds in the sanitizer
    // builds; the limit, not the speed, is what this test is about.
    return holder->conn->callRaw(core::Scope::WithTimeout(core::Scope::Background(), 120s), "X.big", {params});
  };
  auto over = sizedCall(1, kMaxOutgoingMessage + 1);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().message().starts_with("message too large")) << over.error().message();
  // The limit is inclusive: a frame of exactly kMaxOutgoingMessage bytes passes, one byte more is
  // refused.
  auto at = sizedCall(2, kMaxOutgoingMessage);
  EXPECT_TRUE(at.ok()) << at.error().message();
  auto reqs = server.requests();
  // Only the second call reached the server. Its id is 2, so the refused call used up id 1 without
  // sending anything or breaking the connection.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].id, 2);
  EXPECT_EQ(reqs[0].text.size() + 14, kMaxOutgoingMessage);
}

// ---- what a peer may send ----

// `n` MiB of zeros as one compressed payload of some kilobytes: one
// sync-flushed mebibyte repeated (each flush ends on a byte boundary, so the
// copies join into one valid stream), without the 00 00 ff ff tail.
std::string inflateBomb(std::size_t mib) {
  z_stream zs{};
  // Negative window bits give raw deflate without the zlib header and trailer, which is the form
  // permessage-deflate carries.
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0');
  // The extra 64 bytes leave room for the flush marker, so a single deflate call can write
  // everything.
  std::string block(deflateBound(&zs, zeros.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
  zs.avail_in = static_cast<uInt>(zeros.size());
  zs.next_out = reinterpret_cast<Bytef*>(block.data());
  zs.avail_out = static_cast<uInt>(block.size());
  // A sync flush leaves the stream open, with no final block, so another copy can follow. The
  // block was made with an empty history, so it refers to nothing before its own start and
  // inflates the same at any position.
  deflate(&zs, Z_SYNC_FLUSH);
  block.resize(block.size() - zs.avail_out);
  deflateEnd(&zs);
  std::string bomb;
  for (std::size_t i = 0; i < mib; ++i) bomb += block;
  // Only the last copy loses its four tail bytes, because the receiver of a compressed message
  // appends them again before inflating. The copies in the middle must keep theirs.
  bomb.resize(bomb.size() - 4);
  return bomb;
}

// Builds the header of an unmasked, final text frame: 0x81, then 127 to announce a 64-bit length,
// then that length with the highest byte first. A length of 2^40 becomes 00 00 01 00 00 00 00 00.
// The length is only declared; the callers send a few payload bytes behind it.
std::string frameHeaderDeclaring(uint64_t length) {
  std::string h = "\x81\x7f";
  for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>(length >> shift));
  return h;
}

TEST(Holder, ClosesTheConnectionOfAPeerThatSendsTooMuch) {
  // Each peer goes past the incoming limit in its own way; the connection
  // ends at once with a cause that says so, and a call waiting on it
  // returns that closing error. Without the bound each of these either
  // allocates past the limit or waits for ever.
  const std::string overLimit = "connection closing: read: incoming message exceeds the limit of " +
                                std::to_string(kMaxIncomingMessage) + " bytes";
  struct Case {
    const char* name;
    std::function<void(FakeCdpServer&)> send;
    std::string want;
  };
  const Case cases[] = {
      {"a length of a tebibyte declared",
       [](FakeCdpServer& s) { s.sendRaw("", frameHeaderDeclaring(uint64_t{1} << 40) + "{\"id\""); }, overLimit},
      {"a length one byte over the limit declared",
       [](FakeCdpServer& s) { s.sendRaw("", frameHeaderDeclaring(kMaxIncomingMessage + 1) + "{\"id\""); },
       overLimit},
      {"fragments without end", [](FakeCdpServer& s) { s.floodFragments("", 1 << 20, kMaxIncomingMessage + (64 << 20)); },
       overLimit},
      {"a message that inflates past the limit",
       [](FakeCdpServer& s) {
         // Opcode 1 is text, and the two flags set FIN and the compressed bit. Shifting the limit
         // right by 20 turns it into MiB, so the message inflates to 64 MiB more than is allowed
         // while the frame itself stays small.
         s.sendRaw("", testing::serverFrame(1, inflateBomb((kMaxIncomingMessage >> 20) + 64), true, true));
       },
       overLimit + " after inflation"},
  };
  // Every case breaks its connection for good, so each gets a new server and holder.
  for (const Case& c : cases) {
    FakeCdpServer server;
    // Without a reply, the pending call can end early only through the closing of the connection.
    server.handle("Never.answered", [](const FakeRequest&) { return FakeReply::None(); });
    auto holder = mustHold(server.browserEndpoint());
    ASSERT_NE(holder, nullptr);
    auto waiting = std::async(std::launch::async, [&] { return holder->conn->call(testScope(), "Never.answered"); });
    // Makes sure the call is under way before the oversized data goes out; otherwise it might
    // start on a connection already closed.
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    c.send(server);
    // Room for the sanitizer builds, which take some seconds over 256 MiB.
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready) << c.name;
    auto r = waiting.get();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // The first cause sticks: a later Close returns the same error that the waiting call got.
    EXPECT_EQ(holder->Close(), r.error()) << c.name;
  }
}

// ---- threads ----

int runningThreads() {
  // Linux lists one directory per thread of the process here, the calling thread included.
  int n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// ---- wss ----

// A fake server behind a TLS proxy whose certificate a private authority
// signed; the authority is trusted through SSL_CERT_FILE while the fixture
// lives.
class SecureEndpoint : public ::testing::Test {
 protected:
  SecureEndpoint()
      : authority_("cdp test authority"),
        proxy_(authority_.issue("DNS:localhost,IP:127.0.0.1"), server_.port()),
        trust_("SSL_CERT_FILE", authority_.certFile()) {}

  std::string endpoint(const std::string& host, const std::string& path) const {
    return "wss://" + host + ":" + std::to_string(proxy_.port()) + path;
  }

  // The order of these members matters. The proxy needs the server's port and a certificate from
  // the authority, so both are built before it; destruction runs the other way, so the proxy goes
  // before the server it forwards to.
  FakeCdpServer server_;
  testing::TestAuthority authority_;
  testing::TlsProxy proxy_;
  platform::testing::ScopedEnv trust_;
};

TEST_F(SecureEndpoint, CarriesAWholeSession) {
  auto browser = mustHold(endpoint("127.0.0.1", server_.browserPath()));
  ASSERT_NE(browser, nullptr);
  auto tab = browser->CreateHiddenTarget(testScope(), "about:blank");
  ASSERT_TRUE(tab.ok()) << tab.error().message();
  auto page = mustHold(endpoint("127.0.0.1", "/devtools/page/" + tab->targetId));
  ASSERT_NE(page, nullptr);
  auto upgrades = server_.upgrades();
  ASSERT_EQ(upgrades.size(), 2u);
  // The second connection uses the target id that the first one returned, as a real session would.
  EXPECT_EQ(upgrades[1].path, "/devtools/page/FAKETARGET1");
  EXPECT_EQ(upgrades[1].extensions, "permessage-deflate; server_no_context_takeover; client_no_context_takeover");

  // Large messages both ways, compressed going out, while events stream in:
  // both directions of one TLS session at once.
  std::string big(3 << 20, '\0');
  // 7919 leaves 7 when divided by 8, so the index runs 0, 7, 6, 5, 4, 3, 2, 1 and repeats. The
  // text is thus a pattern of eight characters that compresses well and includes + and /.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = "ab+/9XyZ"[(i * 7919) % 8];
  server_.handle("Runtime.evaluate", [](const FakeRequest& r) {
    std::string expr(r.params.at("expression").as_string());
    return FakeReply::Result({{"result", json::object{{"type", "string"}, {"value", expr}}}});
  });
  // Subscribed before the pusher starts, so that the first events are not missed.
  auto sub = page->client.runtime.subscribeBindingCalled(testScope());
  constexpr int kEvents = 300;
  std::thread pusher([&] {
    for (int i = 0; i < kEvents; ++i) {
      // The empty path sends each event to the browser connection too, though only the page has a
      // subscriber. The number in front of the 4000 letters identifies the event for the order
      // check below.
      server_.pushEvent("", "Runtime.bindingCalled",
                        {{"name", "b"}, {"payload", std::to_string(i) + std::string(4000, 'p')}, {"executionContextId", 1}});
    }
  });
  for (int round = 0; round < 3; ++round) {
    auto r = page->client.runtime.evaluate(testScope(), {.expression = big});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->result.value && r->result.value->is_string());
    // EXPECT_TRUE on the comparison, not EXPECT_EQ, keeps a failure from printing two strings of 3
    // MiB.
    EXPECT_TRUE(r->result.value->as_string() == big) << "round " << round;
  }
  pusher.join();
  // The events are read only after all the rounds are done, so the subscription has to hold what
  // arrived in the meantime.
  for (int i = 0; i < kEvents; ++i) {
    auto ev = sub->receive();
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    // Everything before the first 'p' is the event's number, so this finds lost, repeated and
    // reordered events.
    ASSERT_EQ(ev->payload.substr(0, ev->payload.find('p')), std::to_string(i));
  }
  auto reqs = server_.requests();
  // One Target.createTarget and three evaluations make four. Index 1 is therefore the first
  // evaluation, whose large text must have gone out compressed.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_TRUE(reqs[1].compressed);

  EXPECT_TRUE(page->Close().ok());
  EXPECT_TRUE(browser->Close().ok());
  EXPECT_TRUE(page->client.runtime.enable(testScope()).is(Connection::Closing()));
  // The server learns of the closes on its own thread, hence up to 2 seconds of polling before the
  // count is checked.
  for (int i = 0; i < 200 && server_.closedByPeer().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_.closedByPeer().size(), 2u) << "both connections ended on the server's side too";
}

TEST_F(SecureEndpoint, SendsTheHostNameButNotAnAddressAsServerName) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto holder = mustHold(endpoint(host, server_.browserPath()));
    ASSERT_NE(holder, nullptr) << host;
    EXPECT_TRUE(holder->Close().ok());
  }
  EXPECT_EQ(proxy_.serverNames(), (std::vector<std::string>{"localhost", ""}));
}

TEST_F(SecureEndpoint, ADroppedConnectionClosesWithTheReadFailure) {
  auto holder = mustHold(endpoint("127.0.0.1", server_.browserPath()));
  ASSERT_NE(holder, nullptr);
  server_.handle("Never.answered", [](const FakeRequest&) { return FakeReply::None(); });
  auto waiting = std::async(std::launch::async, [&] { return holder->conn->call(testScope(), "Never.answered"); });
  ASSERT_TRUE(server_.waitForRequests(1, 5s));
  // Dropped only once the request has arrived, so the call is certainly waiting when the
  // connection breaks.
  server_.dropConnections();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error().message(),
            "connection closing: read: connection closed by peer without a close frame");
}

TEST(SecureDial, FailsOnACertificateThatDoesNotVerify) {
  FakeCdpServer server;
  testing::TestAuthority trusted("trusted authority");
  testing::TestAuthority unknown("unknown authority");
  // Only the first authority is in the trust file; certificates from the second must fail.
  platform::testing::ScopedEnv trust("SSL_CERT_FILE", trusted.certFile());
  struct Case {
    const char* name;
    testing::TestCertificate certificate;
    const char* host;
    std::string wantReason;
  };
  const Case cases[] = {
      {"signed by an authority nobody trusts", unknown.issue("IP:127.0.0.1"), "127.0.0.1",
       "unable to get local issuer certificate"},
      {"signed by itself", testing::selfSignedCertificate("IP:127.0.0.1"), "127.0.0.1", "self-signed certificate"},
      {"for another address", trusted.issue("DNS:localhost,IP:127.0.0.2"), "127.0.0.1", "IP address mismatch"},
      {"for another name", trusted.issue("DNS:elsewhere.example,IP:127.0.0.1"), "localhost", "hostname mismatch"},
  };
  for (const Case& c : cases) {
    testing::TlsProxy proxy(c.certificate, server.port());
    std::string hostPort = std::string(c.host) + ":" + std::to_string(proxy.port());
    auto h = NewHolder(testScope(), "wss://" + hostPort + server.browserPath());
    ASSERT_FALSE(h.ok()) << c.name;
    EXPECT_EQ(h.error().message(), "dial CDP WebSocket endpoint: TLS handshake with " + hostPort +
                                       ": certificate verify failed: " + c.wantReason)
        << c.name;
  }
  // Verification fails during the handshake, before the upgrade request would be sent, so the
  // server behind the proxy sees none.
  EXPECT_TRUE(server.upgrades().empty()) << "nothing reached the server";
}

TEST(NewHolder, FailsCleanlyWhenTheConnectionsThreadsCannotStart) {
  FakeCdpServer server;
  testing::TestAuthority authority("cdp test authority");
  testing::TlsProxy proxy(authority.issue("IP:127.0.0.1"), server.port());
  platform::testing::ScopedEnv trust("SSL_CERT_FILE", authority.certFile());
  const std::string wss = "wss://127.0.0.1:" + std::to_string(proxy.port()) + server.browserPath();
  struct Case {
    std::string endpoint;
    int allowed;  // thread starts that succeed
    const char* failing;
  };
  // The cases walk through the start order: reader then writer for ws, with a TLS thread ahead of
  // both for wss. With 1 start allowed on wss, the TLS thread runs and the reader is the one that
  // fails.
  const Case cases[] = {
      {server.browserEndpoint(), 0, "CDP connection reader"},
      {server.browserEndpoint(), 1, "CDP connection writer"},
      {wss, 0, "websocket TLS"},
      {wss, 1, "CDP connection reader"},
      {wss, 2, "CDP connection writer"},
  };
  // The server is shared by all the cases and its list of ended connections only grows, so after
  // the third case, for example, it must hold three entries.
  std::size_t closed = 0;
  for (const Case& c : cases) {
    std::string name = c.endpoint.substr(0, 3) + " " + std::to_string(c.allowed);
    // Counted anew for each case, while the server and the proxy are already running, so their
    // standing threads are part of the baseline.
    int before = runningThreads();
    platform::testonly::failThreadStartsAfter(c.allowed);
    auto h = NewHolder(testScope(), c.endpoint);
    // Reset before the assertions, because a failing ASSERT returns at once and would leave the
    // setting in force for later tests.
    platform::testonly::failThreadStartsAfter(-1);
    ASSERT_FALSE(h.ok()) << name;
    EXPECT_EQ(h.error().message(), std::string("dial CDP WebSocket endpoint: start ") + c.failing +
                                       " thread: resource temporarily unavailable")
        << name;
    // The test's TLS proxy serves each connection on a thread of its own,
    // which may still be winding down on a slow (sanitized) build.
    for (int i = 0; i < 200 && runningThreads() != before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(runningThreads(), before) << name << ": every thread that started is joined";
    // The upgraded connection is closed again, not left open.
    ++closed;
    for (int i = 0; i < 200 && server.closedByPeer().size() < closed; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.closedByPeer().size(), closed) << name;
  }
}

TEST(EncodeCreateTargetArgs, KeepsTheProtocolOrderAndLeavesOutUnset) {
  struct Case {
    createTargetArgsWithHidden args;
    const char* want;
  };
  createTargetArgsWithHidden all;
  all.url = "u";
  all.width = 800;
  all.height = 600;
  all.browserContextId = "ctx";
  // Set to false, not left unset, to show that a false value is still written out.
  all.enableBeginFrameControl = false;
  all.newWindow = true;
  all.background = true;
  all.forTab = false;
  all.hidden = true;
  createTargetArgsWithHidden urlOnly;
  urlOnly.url = "about:blank";
  const Case cases[] = {
      {urlOnly, R"({"url":"about:blank"})"},
      {all, R"({"url":"u","width":800,"height":600,"browserContextId":"ctx","enableBeginFrameControl":false,)"
            R"("newWindow":true,"background":true,"forTab":false,"hidden":true})"},
  };
  // Comparing the serialized text checks the order of the members, which a comparison of JSON
  // objects would ignore.
  for (const Case& c : cases) EXPECT_EQ(json::serialize(encodeCreateTargetArgs(c.args)), c.want);
}

}  // namespace
}  // namespace cdpclient
