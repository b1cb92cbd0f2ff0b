// A WebSocket client for the browser's DevTools endpoint: plain ws:// over a
// direct TCP connection (the browser is local; never through a proxy), with
// optional per-message compression. Each message goes out as one masked text
// frame, never fragmented, so that its size on the wire is known and checked
// before the first byte is written.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "browser/cdp_client/message_stream.h"
#include "core/error/error.h"
#include "core/scope/scope.h"

namespace cdpclient {

struct WebSocketOptions {
  // The largest outgoing frame: one whose size on the wire (after
  // compression, header included) exceeds it is refused with an error saying
  // "message too large", and nothing is sent. Only the wire size counts: the
  // browser takes a compressed message that inflates to more than its limit
  // (measured: 101 MiB of text in a 100 KiB frame is accepted). 0: no limit.
  std::size_t writeLimit = 0;
  // Offer per-message compression; it is used only if the server accepts.
  bool compression = false;
};

class WebSocket final : public MessageStream {
 public:
  ~WebSocket() override;

  core::Result<std::string> readMessage() override;
  core::Error writeMessage(std::string message) override;
  void close() override;

  // Whether the server accepted compression: outgoing messages are
  // compressed exactly when this is true.
  bool compressed() const;

  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);

 private:
  core::Result<std::string> readMessageImpl();
  core::Error writeMessageImpl(std::string message);

  std::unique_ptr<Impl> impl_;
};

// Opens a WebSocket to `url` (ws://host:port/path?query). `scope` bounds the
// opening only. Consults platform::checkNetwork once, before resolving the
// host. A wss:// URL fails with "wss endpoints are not supported". Fails when
// the server does not answer the upgrade with 101 and the matching accept
// key, or answers with extension parameters this client cannot honour.
core::Result<std::unique_ptr<WebSocket>> dialWebSocket(const core::ScopePtr& scope, const std::string& url,
                                                       const WebSocketOptions& options);

}  // namespace cdpclient
