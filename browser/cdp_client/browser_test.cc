// Against the real browser: the paths the recorder takes, the browser's side
// of compression, and the browser behind a TLS proxy.
#include <gtest/gtest.h>

#include <thread>

#include <boost/json.hpp>

#include "browser/cdp_client/holder.h"
#include "browser/cdp_client/test_browser.h"
#include "browser/cdp_client/tls_proxy.h"
#include "browser/cdp_client/websocket.h"
#include "platform/testing/scoped_env.h"

namespace cdpclient {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Every call makes a new 30 s scope, so the limit bounds one operation and a long test is not cut
// off by a deadline shared between its steps.
core::ScopePtr testScope() { return core::Scope::WithTimeout(core::Scope::Background(), 30s); }

// Each test gets a tab of its own in the browser shared by the suite, and two connections:
// browserHolder_ creates and closes the tab, page_ talks to it. State left in one test's page
// therefore does not reach the next.
class RealBrowser : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    browser_ = testing::TestBrowser::Start(&why);
    ASSERT_NE(browser_, nullptr) << why;
  }
  static void TearDownTestSuite() {
    browser_.reset();
  }

  void SetUp() override {
    // A fatal assertion leaves only the function it stands in, so the pointer is checked again
    // here before it is used.
    ASSERT_NE(browser_, nullptr);
    auto h = NewHolder(testScope(), browser_->browserEndpoint());
    ASSERT_TRUE(h.ok()) << h.error().message();
    browserHolder_ = *h;
    // The tab has to come first: the page endpoint dialled below is built from its target id.
    auto t = browserHolder_->CreateHiddenTarget(testScope(), "about:blank");
    ASSERT_TRUE(t.ok()) << t.error().message();
    targetId_ = t->targetId;
    auto p = NewHolder(testScope(), browser_->pageEndpoint(targetId_));
    ASSERT_TRUE(p.ok()) << p.error().message();
    page_ = *p;
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped half way, hence the check of the holder. The id is
    // empty when no tab was made or when the test closed the tab itself.
    if (browserHolder_ && !targetId_.empty()) (void)browserHolder_->client.target.closeTarget(testScope(), targetId_);
    (void)Holder::Close(page_);
    (void)Holder::Close(browserHolder_);
  }

  // One browser for the suite: starting one takes about a second.
  static std::unique_ptr<testing::TestBrowser> browser_;
  std::shared_ptr<Holder> browserHolder_;
  std::shared_ptr<Holder> page_;
  std::string targetId_;
};

std::unique_ptr<testing::TestBrowser> RealBrowser::browser_;

TEST_F(RealBrowser, EvaluatesAndReceivesBindingCalls) {
  const RuntimeDomain& rt = page_->client.runtime;
  ASSERT_TRUE(rt.enable(testScope()).ok());
  auto r = rt.evaluate(testScope(), {.expression = "6 * 7", .returnByValue = true});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->result.type, "number");
  EXPECT_EQ(r->result.value, json::value(42));

  // Subscribed before the binding can be called, so that the event cannot arrive while nobody
  // listens.
  auto sub = rt.subscribeBindingCalled(testScope());
  ASSERT_TRUE(rt.addBinding(testScope(), "cdpTestDone").ok());
  // The timer makes the page call the binding about 10 ms after the expression has given its value
  // 1, so the event comes apart from the reply to evaluate.
  auto called = rt.evaluate(testScope(), {.expression = "setTimeout(() => cdpTestDone('frame 1'), 10); 1"});
  ASSERT_TRUE(called.ok()) << called.error().message();
  auto ev = sub->receive();
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  EXPECT_EQ(ev->name, "cdpTestDone");
  EXPECT_EQ(ev->payload, "frame 1");
  EXPECT_GT(ev->executionContextId, 0);

  // A script that throws is still a successful call: the error object stays empty and the
  // exception travels in exceptionDetails.
  auto thrown = rt.evaluate(testScope(), {.expression = "throw new Error('boom')"});
  ASSERT_TRUE(thrown.ok()) << thrown.error().message();
  ASSERT_TRUE(thrown->exceptionDetails.has_value());
  ASSERT_TRUE(thrown->exceptionDetails->exception.has_value());
  EXPECT_NE(thrown->exceptionDetails->exception->description.value_or("").find("boom"), std::string::npos);
}

TEST_F(RealBrowser, CallsFunctionsOnObjectsWithASplicedValue) {
  const RuntimeDomain& rt = page_->client.runtime;
  // Without returnByValue the browser answers with a reference, the objectId that the calls below
  // need, instead of a copy of the object.
  auto obj = rt.evaluate(testScope(), {.expression = "({ seen: [] })"});
  ASSERT_TRUE(obj.ok()) << obj.error().message();
  ASSERT_TRUE(obj->result.objectId.has_value());
  // 22 characters of prefix and 3 << 20 = 3145728 of data make 3145750. All are ASCII, so the
  // length the page counts in UTF-16 units equals url.size().
  std::string url = "data:image/png;base64," + std::string(3 << 20, 'A');
  // The value is spliced in as JSON text, so the quotes are added here. Nothing in the URL needs
  // escaping.
  auto r = rt.callFunctionOn(testScope(), {.functionDeclaration = "function(u) { this.seen.push(u); return u.length; }",
                                           .objectId = *obj->result.objectId,
                                           .arguments = {{.value = "\"" + url + "\""}},
                                           .returnByValue = true});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->result.value, json::value(static_cast<int64_t>(url.size())));
  EXPECT_TRUE(rt.releaseObject(testScope(), *obj->result.objectId).ok());

  // The released id no longer names an object. The browser's own error code must come through,
  // behind the method name that the client puts in front.
  auto gone = rt.callFunctionOn(testScope(), {.functionDeclaration = "function() {}", .objectId = *obj->result.objectId});
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().message().starts_with("Runtime.callFunctionOn: ")) << gone.error().message();
  EXPECT_NE(gone.error().message().find("(code -32000)"), std::string::npos) << gone.error().message();
}

TEST_F(RealBrowser, TakesCompressedAndUncompressedMessages) {
  for (bool compression : {true, false}) {
    // Dials the page directly instead of using page_, because the compression option is chosen at
    // the dial. The tab then has a second connection beside the fixture's.
    auto ws = dialWebSocket(testScope(), browser_->pageEndpoint(targetId_),
                            {.writeLimit = kMaxOutgoingMessage, .compression = compression});
    ASSERT_TRUE(ws.ok()) << ws.error().message();
    EXPECT_EQ((*ws)->compressed(), compression) << "the browser accepts the offer";
    auto conn = Connection::Open(std::move(*ws));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    Client client(*conn);
    // Large enough to take many deflate blocks; the message ends in a final
    // block, which the browser must take.
    std::string text(2 << 20, 'x');
    // Breaks up the single run of 'x' with changing letters: index 0 gets 'a', 7 gets 'h', 14 gets
    // 'o', 28 gets 'c'. Only letters are used, so the text can stand inside a quoted script
    // literal unescaped.
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
    auto r = client.runtime.evaluate(testScope(), {.expression = "'" + text + "'.length", .returnByValue = true});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->result.value, json::value(static_cast<int64_t>(text.size())));
    // A reply large enough to come compressed.
    auto big = client.runtime.evaluate(testScope(), {.expression = "'y'.repeat(3000000)", .returnByValue = true});
    ASSERT_TRUE(big.ok()) << big.error().message();
    // The kind is checked first because as_string() needs a value that holds a string.
    ASSERT_TRUE(big->result.value && big->result.value->is_string());
    EXPECT_EQ(big->result.value->as_string().size(), 3000000u);
  }
}

TEST_F(RealBrowser, WorksBehindATLSProxy) {
  // Both endpoints through the proxy, as a browser behind a TLS-terminating
  // proxy is reached; the proxy's certificate comes from an authority that
  // only this test trusts.
  testing::TestAuthority authority("cdp test authority");
  testing::TlsProxy proxy(authority.issue("DNS:localhost,IP:127.0.0.1"), browser_->port());
  // SSL_CERT_FILE names the file OpenSSL takes its default authorities from. It must be set before
  // the first wss dial.
  platform::testing::ScopedEnv trust("SSL_CERT_FILE", authority.certFile());
  const std::string& plain = browser_->browserEndpoint();
  const std::string base = "wss://127.0.0.1:" + std::to_string(proxy.port());
  auto browser = NewHolder(testScope(), base + plain.substr(plain.find('/', 5)));
  ASSERT_TRUE(browser.ok()) << browser.error().message();
  auto tab = (*browser)->CreateHiddenTarget(testScope(), "about:blank");
  ASSERT_TRUE(tab.ok()) << tab.error().message();
  auto page = NewHolder(testScope(), base + "/devtools/page/" + tab->targetId);
  ASSERT_TRUE(page.ok()) << page.error().message();

  const RuntimeDomain& rt = (*page)->client.runtime;
  ASSERT_TRUE(rt.enable(testScope()).ok());
  auto r = rt.evaluate(testScope(), {.expression = "6 * 7", .returnByValue = true});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->result.value, json::value(42));
  // Megabytes each way: many TLS records, compressed going out.
  std::string text(2 << 20, 'x');
  for (std::size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  auto sent = rt.evaluate(testScope(), {.expression = "'" + text + "'.length", .returnByValue = true});
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  EXPECT_EQ(sent->result.value, json::value(static_cast<int64_t>(text.size())));
  auto big = rt.evaluate(testScope(), {.expression = "'y'.repeat(3000000)", .returnByValue = true});
  ASSERT_TRUE(big.ok()) << big.error().message();
  ASSERT_TRUE(big->result.value && big->result.value->is_string());
  EXPECT_EQ(big->result.value->as_string().size(), 3000000u);

  // The tab lives in the suite's shared browser, not in the proxy, so it is closed explicitly
  // while the browser connection is still open.
  EXPECT_TRUE((*browser)->client.target.closeTarget(testScope(), tab->targetId).ok());
  EXPECT_TRUE(Holder::Close(*page).ok());
  EXPECT_TRUE(Holder::Close(*browser).ok());
  // One entry for each of the two NewHolder calls. The names are empty because TLS server names
  // carry host names, not IP addresses.
  EXPECT_EQ(proxy.serverNames(), (std::vector<std::string>{"", ""})) << "two TLS sessions, by address";
}

TEST_F(RealBrowser, ClosingTheTargetEndsItsConnection) {
  ASSERT_TRUE(browserHolder_->client.target.activateTarget(testScope(), targetId_).ok());
  ASSERT_TRUE(browserHolder_->client.target.closeTarget(testScope(), targetId_).ok());
  // Tells TearDown that there is no tab left to close.
  targetId_.clear();
  // The browser drops the page's socket; calls then fail with the closing
  // error instead of waiting.
  core::Error err;
  // The socket may close after closeTarget has returned, so early calls can still succeed. 100
  // tries with pauses of 20 ms allow at least 2 s for it.
  for (int i = 0; i < 100; ++i) {
    err = page_->client.runtime.evaluate(testScope(), {.expression = "1"}).error();
    if (err) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(page_->IsHealthy()) << err.message();
}

}  // namespace
}  // namespace cdpclient
