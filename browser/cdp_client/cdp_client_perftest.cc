// What a frame costs on its way to the page: compressing a multi-megabyte
// base64 message, and whole round trips on loopback against the fake server
// (plain and behind a TLS proxy) and the real browser, with and without
// compression.
#include <benchmark/benchmark.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <optional>
#include <random>
#include <vector>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/json.hpp>

#include "browser/cdp_client/fake_cdp_server.h"
#include "browser/cdp_client/holder.h"
#include "browser/cdp_client/permessage_deflate.h"
#include "browser/cdp_client/test_browser.h"
#include "browser/cdp_client/tls_proxy.h"
#include "browser/cdp_client/websocket.h"
#include "platform/testing/scoped_env.h"

#ifdef CDP_PERFTEST_LIBDEFLATE
#include <libdeflate.h>
#endif

namespace cdpclient {
namespace {

using namespace std::chrono_literals;

// A PNG's bytes are already compressed: random bytes stand in for them.
std::string base64Of(std::size_t encodedSize) {
  // The fixed seed gives the same bytes in every run, so that figures can be compared.
  std::mt19937 rng(7);
  // Base64 turns 3 bytes into 4 characters: for 4194304 characters, 3145728 raw bytes are needed,
  // and no padding arises. A size that is not a multiple of 4 is rounded down.
  std::string raw(encodedSize / 4 * 3, '\0');
  for (auto& c : raw) c = static_cast<char>(rng());
  std::string out(boost::beast::detail::base64::encoded_size(raw.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), raw.data(), raw.size()));
  return out;
}

// The argument the recorder hands to the page, already serialised.
std::string frameArgument(std::size_t bytes) { return "\"data:image/png;base64," + base64Of(bytes) + "\""; }

// A frame request of about `bytes` bytes of base64.
std::string frameRequest(std::size_t bytes) {
  return R"({"id":1,"method":"Runtime.callFunctionOn","params":{"functionDeclaration":"f","objectId":"1","arguments":[{"value":)" +
         frameArgument(bytes) + "}]}}";
}

const std::string& fourMegabyteRequest() {
  static const std::string text = frameRequest(4 << 20);
  return text;
}

// The request of a small frame (a test pattern at 640x480) or of a large one.
const std::string& requestOf(int64_t kib) {
  static const std::string small = frameRequest(16 << 10);
  return kib <= 16 ? small : fourMegabyteRequest();
}

// ---- compression alone ----

void BM_CompressProduct(benchmark::State& state) {
  MessageDeflater d;
  const std::string& in = requestOf(state.range(0));
  std::string out;
  for (auto _ : state) {
    (void)d.compress(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * in.size());
  state.counters["ratio"] = double(out.size()) / in.size();
}
BENCHMARK(BM_CompressProduct)->ArgName("KiB")->Arg(16)->Arg(4096)->Unit(benchmark::kMicrosecond);

// ISA-L at a given level with its default code, ended by a sync flush: level
// 1 is what the product uses for large messages.
void BM_CompressIsal(benchmark::State& state) {
  const std::string& in = requestOf(state.range(0));
  std::vector<uint8_t> levelBuffer(ISAL_DEF_LVL1_DEFAULT);
  std::string out(in.size() + in.size() / 16 + 4096, '\0');
  isal_zstream zs{};
  for (auto _ : state) {
    isal_deflate_init(&zs);
    zs.level = static_cast<uint32_t>(state.range(1));
    if (zs.level == 1) {
      zs.level_buf = levelBuffer.data();
      zs.level_buf_size = static_cast<uint32_t>(levelBuffer.size());
    }
    zs.gzip_flag = IGZIP_DEFLATE;
    zs.flush = SYNC_FLUSH;
    zs.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uint32_t>(in.size());
    zs.next_out = reinterpret_cast<uint8_t*>(out.data());
    zs.avail_out = static_cast<uint32_t>(out.size());
    isal_deflate(&zs);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * in.size());
  state.counters["ratio"] = double(out.size() - zs.avail_out) / in.size();
}
BENCHMARK(BM_CompressIsal)
    ->ArgNames({"KiB", "level"})
    ->ArgsProduct({{16, 4096}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// zlib at level 1 with a given strategy, what the product used before.
void BM_CompressZlib(benchmark::State& state) {
  z_stream zs{};
  deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, static_cast<int>(state.range(1)));
  const std::string& in = requestOf(state.range(0));
  std::string out(deflateBound(&zs, in.size()) + 16, '\0');
  std::size_t n = 0;
  for (auto _ : state) {
    deflateReset(&zs);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_SYNC_FLUSH);
    n = out.size() - zs.avail_out;
    benchmark::DoNotOptimize(out.data());
  }
  deflateEnd(&zs);
  state.SetBytesProcessed(state.iterations() * in.size());
  state.counters["ratio"] = double(n) / in.size();
}
BENCHMARK(BM_CompressZlib)
    ->ArgNames({"KiB", "strategy"})
    ->ArgsProduct({{16, 4096}, {Z_DEFAULT_STRATEGY, Z_HUFFMAN_ONLY, Z_RLE}})
    ->Unit(benchmark::kMicrosecond);

#ifdef CDP_PERFTEST_LIBDEFLATE
// Whole-buffer level 1; fast, but its output ends in a final block, which the
// browser takes only once per connection.
void BM_CompressLibdeflate(benchmark::State& state) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  const std::string& in = requestOf(state.range(0));
  std::string out(libdeflate_deflate_compress_bound(c, in.size()), '\0');
  std::size_t n = 0;
  for (auto _ : state) {
    n = libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_compressor(c);
  state.SetBytesProcessed(state.iterations() * in.size());
  state.counters["ratio"] = double(n) / in.size();
}
BENCHMARK(BM_CompressLibdeflate)->ArgName("KiB")->Arg(16)->Arg(4096)->Unit(benchmark::kMicrosecond);
#endif

// ---- round trips ----

core::ScopePtr benchScope() { return core::Scope::WithTimeout(core::Scope::Background(), 120s); }

// One Runtime.callFunctionOn carrying `bytes` of base64 per iteration.
void roundTrips(benchmark::State& state, const std::string& endpoint, bool compression, std::size_t bytes,
                const std::string& objectId) {
  // Dialling, opening and preparing the arguments come before the loop and are not timed.
  auto ws = dialWebSocket(benchScope(), endpoint, {.writeLimit = kMaxOutgoingMessage, .compression = compression});
  if (!ws.ok()) {
    state.SkipWithError(ws.error().message().c_str());
    return;
  }
  // A peer may decline the offer. Going on would report figures under the wrong "compressed"
  // label.
  if ((*ws)->compressed() != compression) {
    state.SkipWithError("compression was not negotiated as asked");
    return;
  }
  auto conn = Connection::Open(std::move(*ws));
  if (!conn.ok()) {
    state.SkipWithError(conn.error().message().c_str());
    return;
  }
  Client client(*conn);
  // The fake server's case passes "1", which its handler never looks at. An empty id means a real
  // page, where an object must be fetched over this very connection.
  std::string target = objectId;
  if (target.empty()) {
    // Object ids belong to the session that made them.
    auto window = client.runtime.evaluate(benchScope(), {.expression = "window"});
    if (!window.ok() || !window->result.objectId) {
      state.SkipWithError("no window object");
      return;
    }
    target = *window->result.objectId;
  }
  // Built once, so making the base64 text is not measured, while copying it into the request
  // inside callFunctionOn is.
  CallFunctionOnArgs args{.functionDeclaration = "function(u) { return u.length; }",
                          .objectId = target,
                          .arguments = {{.value = frameArgument(bytes)}},
                          .returnByValue = true};
  for (auto _ : state) {
    auto r = client.runtime.callFunctionOn(benchScope(), args);
    if (!r.ok()) {
      // After SkipWithError the loop must be left at once, hence the return.
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  // Counts the base64 payload only, not the data URL prefix or the rest of the request.
  state.SetBytesProcessed(state.iterations() * bytes);
}

// The ranges follow ArgNames: 0 is the size in MiB, 1 compression, 2 TLS. Args({4, 1, 0}) is 4
// MiB, compressed, without TLS.
void BM_RoundTripFakeServer(benchmark::State& state) {
  testing::FakeCdpServer server({.compression = state.range(1) != 0, .recordRequests = false});
  server.handle("Runtime.callFunctionOn", [](const testing::FakeRequest&) {
    // The fixed reply runs no script, so this case shows the cost of client and transport. "type"
    // has to be there, since the client refuses a remote object without it.
    return testing::FakeReply::Result({{"result", boost::json::object{{"type", "number"}, {"value", 1}}}});
  });
  std::string endpoint = server.pageEndpoint("BENCH");
  // wss: the same server behind a TLS proxy, trusted for this case only.
  std::optional<testing::TestAuthority> authority;
  // Declared outside the if so that they live until roundTrips returns. They go in reverse order:
  // the variable first, then the proxy, then the authority, all before the server.
  std::optional<testing::TlsProxy> proxy;
  std::optional<platform::testing::ScopedEnv> trust;
  if (state.range(2) != 0) {
    authority.emplace("cdp bench authority");
    proxy.emplace(authority->issue("IP:127.0.0.1"), server.port());
    trust.emplace("SSL_CERT_FILE", authority->certFile());
    endpoint = "wss://127.0.0.1:" + std::to_string(proxy->port()) + "/devtools/page/BENCH";
  }
  roundTrips(state, endpoint, state.range(1) != 0, std::size_t(state.range(0)) << 20, "1");
}
// Wall time is used because much of a round trip is spent waiting for work on other threads, which
// the calling thread's CPU time would miss.
BENCHMARK(BM_RoundTripFakeServer)
    ->ArgNames({"MiB", "compressed", "tls"})
    ->Args({4, 0, 0})
    ->Args({4, 1, 0})
    ->Args({4, 0, 1})
    ->Args({4, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The real browser, started once for all its cases.
testing::TestBrowser* sharedBrowser() {
  // The initialiser runs once. After a failed start the pointer stays null, so every browser case
  // is skipped without another try.
  static std::unique_ptr<testing::TestBrowser> browser = [] {
    std::string why;
    return testing::TestBrowser::Start(&why);
  }();
  return browser.get();
}

void BM_RoundTripBrowser(benchmark::State& state) {
  testing::TestBrowser* browser = sharedBrowser();
  if (browser == nullptr) {
    state.SkipWithError("the browser did not start");
    return;
  }
  // This connection only creates and closes the tab. The measured traffic runs over the one that
  // roundTrips dials to the page.
  auto holder = NewHolder(benchScope(), browser->browserEndpoint());
  if (!holder.ok()) {
    state.SkipWithError(holder.error().message().c_str());
    return;
  }
  auto target = (*holder)->CreateHiddenTarget(benchScope(), "about:blank");
  if (!target.ok()) {
    state.SkipWithError(target.error().message().c_str());
    return;
  }
  // The empty object id makes roundTrips use the page's window object.
  roundTrips(state, browser->pageEndpoint(target->targetId), state.range(1) != 0, std::size_t(state.range(0)) << 20, "");
  (void)(*holder)->client.target.closeTarget(benchScope(), target->targetId);
}
BENCHMARK(BM_RoundTripBrowser)
    ->ArgNames({"MiB", "compressed"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Args({5, 0})
    ->Args({5, 1})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace cdpclient
