// Test support: a small DevTools server on 127.0.0.1 for what the real
// browser cannot be made to do on demand: error replies, replies that never
// come or come late and out of order, unmatched ids, events in bursts,
// dropped connections, a declined compression offer, refused upgrades, and
// frames that exceed what a client should take.
//
// One port serves the browser path (/devtools/browser/<id>) and any
// /devtools/page/<id> path. Every request is recorded in arrival order with
// the path of the connection it came on. Replies come from per-method
// handlers; without one, Target.createTarget answers with a new target id
// and every other method with an empty result.
//
// Compression is accepted when offered (unless FakeServerOptions says not);
// client messages may end either way the protocol allows, with the stripped
// sync flush or with a final block. The server's own messages go out
// uncompressed, one frame each.
//
// Handlers run on the server's own thread, one at a time; they must not
// block (delay a reply with FakeReply::after instead). All other operations
// are safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace cdpclient::testing {

struct FakeRequest {
  std::string path;  // the endpoint path of the connection it came on
  int connection = 0;  // which connection, numbered from 0 in order of acceptance
  int64_t id = 0;
  std::string method;
  boost::json::object params;
  std::string text;  // the message as it arrived (inflated)
  bool compressed = false;  // whether it came compressed
};

struct FakeReply {
  enum class Kind { Result, Error, None };

  // {"id":N,"result":result}
  static FakeReply Result(boost::json::object result = {});
  // {"id":N,"error":{"code":code,"message":message[,"data":data]}}
  static FakeReply Error(int64_t code, std::string message, std::string data = "");
  // No reply at all.
  static FakeReply None();
  // The same reply, sent `delay` after the request arrived; requests behind
  // it are answered meanwhile, so delays reorder replies.
  FakeReply after(std::chrono::milliseconds delay) &&;

  Kind kind = Kind::Result;
  boost::json::object result;
  int64_t code = 0;
  std::string message;
  std::string data;
  std::chrono::milliseconds delay{0};
};

using FakeHandler = std::function<FakeReply(const FakeRequest&)>;

struct FakeUpgrade {
  std::string path;
  std::string extensions;  // the Sec-WebSocket-Extensions offer, as sent
  bool hasOrigin = false;
};

struct FakeServerOptions {
  // Accept per-message compression when offered; false declines it.
  bool compression = true;
  // Keep every request for requests(); benchmarks turn it off so that
  // memory stays flat over many large messages.
  bool recordRequests = true;
};

// The Sec-WebSocket-Accept answer to a client's Sec-WebSocket-Key, worked
// out here on its own so that tests do not check the client against itself.
std::string websocketAcceptKey(std::string_view key);

// One frame as a server sends it: unmasked, with the given opcode, FIN and
// RSV1 (compressed) bits.
std::string serverFrame(int opcode, std::string_view payload, bool fin = true, bool rsv1 = false);

class FakeCdpServer {
 public:
  // Listens on 127.0.0.1 on an ephemeral port and serves at once.
  explicit FakeCdpServer(FakeServerOptions options = {});
  // Stops serving, drops every connection and joins the server thread.
  ~FakeCdpServer();
  FakeCdpServer(const FakeCdpServer&) = delete;
  FakeCdpServer& operator=(const FakeCdpServer&) = delete;

  int port() const;
  std::string browserPath() const { return "/devtools/browser/fake-browser"; }
  std::string browserEndpoint() const;
  std::string pageEndpoint(const std::string& targetId) const;

  // Sets the handler for `method`, replacing an earlier one.
  void handle(const std::string& method, FakeHandler handler);
  // Upgrade requests are answered with 403 while set.
  void refuseUpgrades(bool refuse);

  std::vector<FakeRequest> requests() const;
  std::vector<FakeUpgrade> upgrades() const;
  // Waits until at least `n` requests have arrived; false on timeout.
  bool waitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Must not be called from a handler.
  std::size_t openConnections() const;
  // The paths of the connections whose client ended them, in the order the
  // server noticed; safe from a handler.
  std::vector<std::string> closedByPeer() const;

  // Sends `text` as it is to every open connection on `path` (on every path
  // when empty), after the replies already due.
  void send(const std::string& path, std::string text);
  // Sends {"method":method,"params":params} likewise.
  void pushEvent(const std::string& path, const std::string& method, boost::json::object params = {});
  // Sends `bytes` as they are, already framed (see serverFrame), likewise:
  // for frames that no well-behaved server would send.
  void sendRaw(const std::string& path, std::string bytes);
  // Starts a text message on every open connection on `path` and sends
  // continuation fragments of `fragmentBytes` behind it, never the last one,
  // until `totalBytes` have gone out or the connection ends.
  void floodFragments(const std::string& path, std::size_t fragmentBytes, std::size_t totalBytes);
  // Closes the TCP connections on `path` (all when empty) at once, without a
  // closing exchange.
  void dropConnections(const std::string& path = "");

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace cdpclient::testing
