#include "browser/cdp_client/holder.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "browser/cdp_client/fake_cdp_server.h"
#include "browser/cdp_client/scripted_stream.h"

namespace cdpclient {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::FakeCdpServer;
using testing::FakeReply;
using testing::FakeRequest;

core::ScopePtr testScope() { return core::Scope::WithTimeout(core::Scope::Background(), 20s); }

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
  EXPECT_FALSE(server.waitForRequests(1, 100ms));
}

TEST(NewHolder, FailsWithTheDialError) {
  FakeCdpServer refusing;
  refusing.refuseUpgrades(true);
  int freePort;
  {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    freePort = a.local_endpoint().port();
  }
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
      {"wss", "wss://127.0.0.1:1/devtools/browser/x", nullptr, testScope(),
       "dial CDP WebSocket endpoint: wss endpoints are not supported"},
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
  auto called = std::async(std::launch::async, [&] { return holder->client.runtime.enable(testScope()); });
  ASSERT_TRUE(pipe->waitForWritesStarted(1));
  pipe->deliver(R"({"id":1,"result":{}})");
  EXPECT_TRUE(called.get().ok());
  EXPECT_EQ(pipe->writtenMessages(), std::vector<std::string>{R"({"id":1,"method":"Runtime.enable"})"});
}

TEST(Holder, CreateHiddenTargetSendsExactlyUrlBackgroundHidden) {
  FakeCdpServer server;
  auto holder = mustHold(server.browserEndpoint());
  ASSERT_NE(holder, nullptr);
  auto t = holder->CreateHiddenTarget(testScope(), "about:blank");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->targetId, "FAKETARGET1");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].text,
            R"({"id":1,"method":"Target.createTarget","params":{"url":"about:blank","background":true,"hidden":true}})");
}

TEST(Holder, CreateHiddenTargetPassesCallErrorsOnUnchanged) {
  FakeCdpServer server;
  auto holder = mustHold(server.browserEndpoint());
  ASSERT_NE(holder, nullptr);
  server.handle("Target.createTarget", [](const FakeRequest& r) {
    std::string url(r.params.at("url").as_string());
    if (url == "error") return FakeReply::Error(-32000, "Failed to open a new tab");
    if (url == "no id") return FakeReply::Result({{"other", 1}});
    return FakeReply::None();
  });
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
  EXPECT_TRUE(holder->client.runtime.enable(testScope()).is(Connection::Closing()));
  EXPECT_TRUE(holder->Close().ok()) << "a second close returns what the first did";
  EXPECT_TRUE(Holder::Close(nullptr).ok()) << "an absent holder closes without error";
}

TEST(Holder, CloseReportsAConnectionThatBrokeFirst) {
  FakeCdpServer server;
  auto holder = mustHold(server.browserEndpoint());
  ASSERT_NE(holder, nullptr);
  server.dropConnections();
  for (int i = 0; i < 200 && holder->IsHealthy(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(holder->IsHealthy());
  core::Error err = holder->Close();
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
    std::size_t fixed = 14 + head.size() + std::string(R"({"v":""})").size() + 1;
    std::string params = "{\"v\":\"" + std::string(wire - fixed, 'a') + "\"}";
    // 99 MiB through the fake server takes tens of seconds in the sanitizer
    // builds; the limit, not the speed, is what this test is about.
    return holder->conn->callRaw(core::Scope::WithTimeout(core::Scope::Background(), 120s), "X.big", {params});
  };
  auto over = sizedCall(1, kMaxOutgoingMessage + 1);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().message().starts_with("message too large")) << over.error().message();
  auto at = sizedCall(2, kMaxOutgoingMessage);
  EXPECT_TRUE(at.ok()) << at.error().message();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].id, 2);
  EXPECT_EQ(reqs[0].text.size() + 14, kMaxOutgoingMessage);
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
  for (const Case& c : cases) EXPECT_EQ(json::serialize(encodeCreateTargetArgs(c.args)), c.want);
}

}  // namespace
}  // namespace cdpclient
