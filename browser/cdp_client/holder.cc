/*
 * Opens a DevTools connection, through the caller's dialer or as a WebSocket, and ties a protocol
 * client to it in one shared object. NewHolder gets a message stream, hands it to Connection::Open
 * and builds the Holder from the result, so no Holder comes out of it without an opened
 * connection. The client and conn share that connection, so closing the Holder ends the client's
 * calls too.
 */
#include "browser/cdp_client/holder.h"

#include <boost/json/object.hpp>

#include "browser/cdp_client/websocket.h"

namespace cdpclient {

namespace json = boost::json;

// Complete only in this source file, so code elsewhere cannot make a Key, while std::make_shared
// can still reach the public constructor.
struct Holder::Key {};

// Members are initialised in declaration order, client before conn, so client must copy `c` before
// conn moves it away.
Holder::Holder(Key, std::shared_ptr<Connection> c) : client(c), conn(std::move(c)) {}

json::object encodeCreateTargetArgs(const createTargetArgsWithHidden& args) {
  json::object o;
  o["url"] = args.url;
  if (args.width) o["width"] = *args.width;
  if (args.height) o["height"] = *args.height;
  if (args.browserContextId) o["browserContextId"] = *args.browserContextId;
  // The tests are for presence, not value: an optional holding false is still sent as false.
  if (args.enableBeginFrameControl) o["enableBeginFrameControl"] = *args.enableBeginFrameControl;
  if (args.newWindow) o["newWindow"] = *args.newWindow;
  if (args.background) o["background"] = *args.background;
  if (args.forTab) o["forTab"] = *args.forTab;
  if (args.hidden) o["hidden"] = *args.hidden;
  return o;
}

core::Result<CreateTargetReply> Holder::CreateHiddenTarget(const core::ScopePtr& scope, const std::string& url) const {
  createTargetArgsWithHidden args;
  args.url = url;
  args.background = true;
  args.hidden = true;
  auto r = conn->call(scope, "Target.createTarget", encodeCreateTargetArgs(args));
  if (!r.ok()) return r.error();
  // A reply that is no object ends in the same error as one without the id.
  const json::value* id = r->is_object() ? r->as_object().if_contains("targetId") : nullptr;
  if (id == nullptr || !id->is_string() || id->as_string().empty()) {
    return core::Error::New("Target.createTarget: decode result: no targetId");
  }
  return CreateTargetReply{std::string(id->as_string().c_str(), id->as_string().size())};
}

core::Error Holder::Close() const { return conn->close(); }

core::Error Holder::Close(const std::shared_ptr<Holder>& holder) {
  if (!holder) return core::Error();
  return holder->Close();
}

bool Holder::IsHealthy() const { return !conn->closed(); }

core::Result<std::shared_ptr<Holder>> NewHolder(const core::ScopePtr& scope, const std::string& endpoint,
                                                Dialer dialer) {
  std::unique_ptr<MessageStream> stream;
  if (dialer) {
    auto s = dialer(scope, endpoint);
    if (!s.ok()) return core::Error::Wrap(s.error(), "dial CDP WebSocket endpoint");
    stream = std::move(*s);
  } else {
    WebSocketOptions options{
        .writeLimit = kMaxOutgoingMessage, .compression = true, .readLimit = kMaxIncomingMessage};
    auto s = dialWebSocket(scope, endpoint, options);
    if (!s.ok()) return core::Error::Wrap(s.error(), "dial CDP WebSocket endpoint");
    stream = std::move(*s);
  }
  // A dialer may report success and still hand over a null stream; this stops it before
  // Connection::Open.
  if (!stream) return core::Error::New("dial CDP WebSocket endpoint: dialer returned no stream");
  auto conn = Connection::Open(std::move(stream));
  if (!conn.ok()) return core::Error::Wrap(conn.error(), "dial CDP WebSocket endpoint");
  return std::make_shared<Holder>(Holder::Key{}, std::move(*conn));
}

}  // namespace cdpclient
