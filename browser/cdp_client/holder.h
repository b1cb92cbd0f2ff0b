// The program's handle on one DevTools endpoint: an open connection and the
// protocol client bound to it, made together and never changed afterwards.
// Shared by reference between tasks (std::shared_ptr<Holder>); it has no lock
// of its own because nothing in it changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "browser/cdp_client/client.h"
#include "browser/cdp_client/connection.h"
#include "browser/cdp_client/message_stream.h"
#include "core/error/error.h"
#include "core/scope/scope.h"

namespace cdpclient {

// The largest outgoing message the browser takes: 99 MiB.
inline constexpr std::size_t kMaxOutgoingMessage = 103809024;

// Replaces the WebSocket dialing altogether: returns the stream over which
// the connection then exchanges its messages. Neither the message limit nor
// compression applies to such a stream.
using Dialer = std::function<core::Result<std::unique_ptr<MessageStream>>(const core::ScopePtr& scope,
                                                                         const std::string& endpoint)>;

struct CreateTargetReply {
  std::string targetId;
};

// The arguments of Target.createTarget, plus "hidden", which the browser
// takes but the protocol's own record of the command does not list. Members
// left unset are left out; they go out in this order.
struct createTargetArgsWithHidden {
  std::string url;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<std::string> browserContextId;
  std::optional<bool> enableBeginFrameControl;
  std::optional<bool> newWindow;
  std::optional<bool> background;
  std::optional<bool> forTab;
  std::optional<bool> hidden;
};

struct Holder {
  struct Key;  // construction goes through NewHolder
  Holder(Key, std::shared_ptr<Connection> c);

  const Client client;
  const std::shared_ptr<Connection> conn;

  // Opens a hidden background tab at `url` with Target.createTarget, sent
  // through the connection's generic call. Fails with the call's error as it
  // is, or with "Target.createTarget: decode result: ..." for a reply
  // without a target id.
  core::Result<CreateTargetReply> CreateHiddenTarget(const core::ScopePtr& scope, const std::string& url) const;

  // Closes the connection and returns that close's result (see
  // Connection::close: no error for the close of an open connection, the
  // closing error for a connection closed already). The fields stay as
  // they are.
  core::Error Close() const;
  // As Close; no error for an absent holder.
  static core::Error Close(const std::shared_ptr<Holder>& holder);

  // Whether the connection is still open.
  bool IsHealthy() const;
};

// Opens the connection to `endpoint` and binds a client to it (sending
// nothing). `scope` bounds the opening only. Without a dialer the endpoint
// (ws:// or wss://) is dialled as a WebSocket with the outgoing limit
// kMaxOutgoingMessage, the incoming limit kMaxIncomingMessage and
// compression offered. Fails with "dial CDP WebSocket endpoint: <cause>",
// also when the connection's threads cannot start.
core::Result<std::shared_ptr<Holder>> NewHolder(const core::ScopePtr& scope, const std::string& endpoint,
                                                Dialer dialer = nullptr);

// Target.createTarget's params for `args` (Boost.JSON objects keep the
// order in which members were added).
boost::json::object encodeCreateTargetArgs(const createTargetArgsWithHidden& args);

}  // namespace cdpclient
