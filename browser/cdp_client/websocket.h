// A WebSocket client for the browser's DevTools endpoint: ws:// over a direct
// TCP connection (never through a proxy), or wss:// with TLS on top of it,
// with optional per-message compression. Each message goes out as one masked
// text frame, never fragmented, so that its size on the wire is known and
// checked before the first byte is written. Incoming messages are bounded
// before anything is allocated for them.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "browser/cdp_client/message_stream.h"
#include "core/error/error.h"
#include "core/scope/scope.h"

namespace cdpclient {

// The largest incoming message, after inflation. The browser's replies and
// chunk messages are a few megabytes at most; the bound is there so that a
// peer cannot make the program allocate without end.
inline constexpr std::size_t kMaxIncomingMessage = std::size_t{256} << 20;

struct WebSocketOptions {
  // The largest outgoing frame: one whose size on the wire (after
  // compression, header included) exceeds it is refused with an error saying
  // "message too large", and nothing is sent. Only the wire size counts: the
  // browser takes a compressed message that inflates to more than its limit
  // (measured: 101 MiB of text in a 100 KiB frame is accepted). 0: no limit.
  std::size_t writeLimit = 0;
  // Offer per-message compression; it is used only if the server accepts.
  bool compression = false;
  // The largest incoming message: one whose frames declare, gather or
  // inflate to more fails readMessage with "incoming message exceeds the
  // limit of N bytes" as soon as that is known, before the excess is
  // allocated. The stream's framing is lost then: every later read fails
  // with the same error.
  std::size_t readLimit = kMaxIncomingMessage;
};

class WebSocket final : public MessageStream {
 public:
  ~WebSocket() override;

  core::Result<std::string> readMessage() override;
  core::Error writeMessage(std::string message) override;
  // Over TLS, nothing is ever sent this way.
  core::Result<WriteNow> writeMessageIfReady(std::string& message) override;
  core::Error finishWrite() override;
  void close() override;

  // Whether the server accepted compression: outgoing messages are
  // compressed exactly when this is true.
  bool compressed() const;

  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);

 private:
  core::Result<std::string> readMessageImpl();
  core::Error writeMessageImpl(std::string message);
  core::Result<WriteNow> writeMessageIfReadyImpl(std::string& message);

  std::unique_ptr<Impl> impl_;
};

// Opens a WebSocket to `url` (ws:// or wss://host:port/path?query; an IPv6
// host in brackets). `scope` bounds the opening only. Consults
// platform::checkNetwork once, before resolving the host. For wss:// the
// server's certificate is verified against the system's trust store
// (OpenSSL's default paths, so SSL_CERT_FILE and SSL_CERT_DIR apply) and
// must name the endpoint's host; the host name is sent as the server name.
// A certificate that does not verify fails the dial with "TLS handshake with
// <host>:<port>: certificate verify failed: <the verifier's reason>". Fails
// too when the server does not answer the upgrade with 101 and the matching
// accept key, or answers with extension parameters this client cannot
// honour, or when the connection's I/O thread (wss) cannot start.
core::Result<std::unique_ptr<WebSocket>> dialWebSocket(const core::ScopePtr& scope, const std::string& url,
                                                       const WebSocketOptions& options);

}  // namespace cdpclient
