/*
 * Turns typed calls into DevTools requests on a shared Connection and decodes what comes back.
 * Operations without a useful result go through simpleCall, while evaluate and callFunctionOn
 * share one reply decoder. callFunctionOn assembles its request text itself, so that large
 * argument values do not pass through a JSON tree. The decoders report only what was wrong, and
 * the public operations put the method name in front. The domain objects hold no state but the
 * connection.
 */
#include "browser/cdp_client/client.h"

#include <deque>

#include <boost/json/serialize.hpp>

namespace cdpclient {

namespace json = boost::json;

namespace {

// With the caller's prefix a message reads, for example, "Runtime.evaluate: decode result: no
// result".
core::Error decodeError(std::string_view what) { return core::Error::New("decode result: " + std::string(what)); }

// Gives a complete JSON string, surrounding quotes included: a"b becomes "a\"b".
std::string quoted(std::string_view s) { return json::serialize(json::string_view(s.data(), s.size())); }

const json::object* asObject(const json::value& v) { return v.is_object() ? &v.as_object() : nullptr; }

// Reads an optional string member; fails when present with another type.
core::Error optionalString(const json::object& o, std::string_view key, std::optional<std::string>& out) {
  const json::value* v = o.if_contains(key);
  // JSON null counts as absent. In both cases `out` keeps what it held.
  if (v == nullptr || v->is_null()) return core::Error();
  if (!v->is_string()) return decodeError(std::string(key) + " is not a string");
  // The size is passed along so that a zero character inside the string does not cut it short.
  out = std::string(v->as_string().c_str(), v->as_string().size());
  return core::Error();
}

core::Result<RemoteObject> decodeRemoteObject(const json::value& v) {
  const json::object* o = asObject(v);
  if (o == nullptr) return decodeError("remote object is not an object");
  RemoteObject r;
  std::optional<std::string> type;
  if (core::Error e = optionalString(*o, "type", type); e) return e;
  // "type" is the one member a remote object must have; the others may be missing.
  if (!type) return decodeError("remote object without type");
  r.type = std::move(*type);
  // Pairs each key with a pointer to its field in `r`, so one loop fills all three and stops at
  // the first with a wrong type.
  for (auto [key, field] : {std::pair{"subtype", &r.subtype}, std::pair{"objectId", &r.objectId},
                            std::pair{"description", &r.description}}) {
    if (core::Error e = optionalString(*o, key, *field); e) return e;
  }
  // Unlike the string members, a JSON null is kept here: a script that yields null gives a set
  // optional holding null, one without "value" an empty optional.
  if (const json::value* value = o->if_contains("value"); value != nullptr) r.value = *value;
  return r;
}

core::Result<EvaluateReply> decodeEvaluateReply(const json::value& v) {
  const json::object* o = asObject(v);
  if (o == nullptr) return decodeError("not an object");
  const json::value* result = o->if_contains("result");
  if (result == nullptr) return decodeError("no result");
  auto remote = decodeRemoteObject(*result);
  if (!remote.ok()) return remote.error();
  EvaluateReply reply{std::move(*remote), std::nullopt};
  // A script that threw is no error at this level: the reply is returned with the details filled
  // in, and the caller has to look at them.
  if (const json::value* ex = o->if_contains("exceptionDetails"); ex != nullptr && !ex->is_null()) {
    const json::object* exo = asObject(*ex);
    if (exo == nullptr) return decodeError("exceptionDetails is not an object");
    ExceptionDetails details;
    std::optional<std::string> text;
    if (core::Error e = optionalString(*exo, "text", text); e) return e;
    // A missing text becomes an empty string instead of failing the whole reply.
    details.text = text.value_or("");
    if (const json::value* exc = exo->if_contains("exception"); exc != nullptr && !exc->is_null()) {
      auto obj = decodeRemoteObject(*exc);
      if (!obj.ok()) return core::Error::Wrap(obj.error(), "exception");
      details.exception = std::move(*obj);
    }
    reply.exceptionDetails = std::move(details);
  }
  return reply;
}

core::Error simpleCall(const std::shared_ptr<Connection>& conn, const core::ScopePtr& scope, const char* method,
                       const json::object* params) {
  auto r = params != nullptr ? conn->call(scope, method, *params) : conn->call(scope, method);
  // Wraps without checking first, so it relies on Wrap leaving an empty error empty. The reply's
  // content is dropped.
  return core::Error::Wrap(r.error(), method);
}

}  // namespace

core::Result<BindingCalledEvent> BindingCalledSubscription::receive() {
  auto ev = sub_->receive();
  // The subscription's own error is passed on without the event name, which sets it apart from the
  // malformed event reported below.
  if (!ev.ok()) return ev.error();
  const json::object& p = ev->params;
  BindingCalledEvent out;
  const json::value* name = p.if_contains("name");
  const json::value* payload = p.if_contains("payload");
  const json::value* context = p.if_contains("executionContextId");
  // The context id must be an integer: a number parsed as floating point is refused like a missing
  // member. The event has already been taken from the queue by then, so a bad one is not seen
  // twice.
  if (name == nullptr || !name->is_string() || payload == nullptr || !payload->is_string() || context == nullptr ||
      !(context->is_int64() || context->is_uint64())) {
    return core::Error::New("Runtime.bindingCalled: event without name, payload or executionContextId");
  }
  out.name = std::string(name->as_string().c_str(), name->as_string().size());
  out.payload = std::string(payload->as_string().c_str(), payload->as_string().size());
  out.executionContextId = context->to_number<int64_t>();
  return out;
}

core::Error TargetDomain::activateTarget(const core::ScopePtr& scope, const std::string& targetId) const {
  json::object params{{"targetId", targetId}};
  return simpleCall(conn_, scope, "Target.activateTarget", &params);
}

core::Error TargetDomain::closeTarget(const core::ScopePtr& scope, const std::string& targetId) const {
  json::object params{{"targetId", targetId}};
  return simpleCall(conn_, scope, "Target.closeTarget", &params);
}

core::Error RuntimeDomain::enable(const core::ScopePtr& scope) const {
  // The null pointer selects the call without parameters, so none are handed to the connection.
  return simpleCall(conn_, scope, "Runtime.enable", nullptr);
}

core::Error RuntimeDomain::addBinding(const core::ScopePtr& scope, const std::string& name) const {
  json::object params{{"name", name}};
  return simpleCall(conn_, scope, "Runtime.addBinding", &params);
}

core::Error RuntimeDomain::releaseObject(const core::ScopePtr& scope, const std::string& objectId) const {
  json::object params{{"objectId", objectId}};
  return simpleCall(conn_, scope, "Runtime.releaseObject", &params);
}

core::Result<EvaluateReply> RuntimeDomain::evaluate(const core::ScopePtr& scope, const EvaluateArgs& args) const {
  constexpr const char* kMethod = "Runtime.evaluate";
  json::object params{{"expression", args.expression}, {"returnByValue", args.returnByValue}};
  auto r = conn_->call(scope, kMethod, params);
  if (!r.ok()) return core::Error::Wrap(r.error(), kMethod);
  auto reply = decodeEvaluateReply(*r);
  if (!reply.ok()) return core::Error::Wrap(reply.error(), kMethod);
  return reply;
}

core::Result<CallFunctionOnReply> RuntimeDomain::callFunctionOn(const core::ScopePtr& scope,
                                                                const CallFunctionOnArgs& args) const {
  constexpr const char* kMethod = "Runtime.callFunctionOn";
  // The small members are escaped here into `owned` (a deque: its strings
  // never move, so views of them stay valid); argument values are only
  // pointed at, and copied once, into the request, or written there by
  // their own writers.
  struct Piece {
    std::string_view text;
    // When set, this argument's writeValue produces the piece and `text` stays empty. It points
    // into args.arguments, which must stay unchanged until the request is written.
    const CallArgument* writer = nullptr;
  };
  std::deque<std::string> owned;
  std::vector<Piece> pieces;
  // One piece for the head, one for the tail and at most three per argument (opening, value,
  // ending): two arguments need up to 8.
  pieces.reserve(2 + args.arguments.size() * 3);
  // Running length of the request, handed to callWriting. It is exact for text pieces and an
  // estimate where a writer gives only an approximate size.
  std::size_t size = 0;
  auto own = [&](std::string s) {
    size += s.size();
    // The view is taken from the string already stored in the deque. Short strings keep their
    // characters inside the object, so a view taken before the move would dangle.
    pieces.push_back({owned.emplace_back(std::move(s))});
  };

  // Optional members left unset stay out of the request, "arguments" too
  // when there are none.
  const bool hasArguments = !args.arguments.empty();
  // With one argument 5 and returnByValue set, the pieces join to
  // {"functionDeclaration":"f","objectId":"1","arguments":[{"value":5}],"returnByValue":true}.
  own("{\"functionDeclaration\":" + quoted(args.functionDeclaration) + ",\"objectId\":" + quoted(args.objectId) +
      (hasArguments ? ",\"arguments\":[" : ""));
  for (std::size_t i = 0; i < args.arguments.size(); ++i) {
    const CallArgument& a = args.arguments[i];
    // An argument with neither a value nor an object id goes out as {}, so the positions of those
    // after it do not shift.
    bool hasValue = a.writeValue || !a.value.empty();
    own(std::string(i == 0 ? "{" : ",{") + (hasValue ? "\"value\":" : ""));
    if (a.writeValue) {
      pieces.push_back({{}, &a});
      size += a.writeValueSize;
    } else if (hasValue) {
      pieces.push_back({a.value});
      size += a.value.size();
    }
    std::string after;
    // The comma is needed only when a value stands before the object id.
    if (a.objectId) after = std::string(hasValue ? "," : "") + "\"objectId\":" + quoted(*a.objectId);
    own(after + "}");
  }
  // Closes the array opened in the head. Both depend on hasArguments and must change together.
  std::string tail = hasArguments ? "]" : "";
  if (args.returnByValue) tail += std::string(",\"returnByValue\":") + (*args.returnByValue ? "true" : "false");
  if (args.awaitPromise) tail += std::string(",\"awaitPromise\":") + (*args.awaitPromise ? "true" : "false");
  own(tail + "}");

  // The lambda borrows `pieces`, and through it `owned` and `args`, so it may run only while this
  // function waits in callWriting. Pieces are appended in the order they were added, which is the
  // order of the JSON text.
  auto r = conn_->callWriting(scope, kMethod, size, [&](std::string& request) {
    for (const Piece& p : pieces) {
      if (p.writer != nullptr) {
        p.writer->writeValue(request);
      } else {
        request.append(p.text);
      }
    }
  });
  if (!r.ok()) return core::Error::Wrap(r.error(), kMethod);
  auto reply = decodeEvaluateReply(*r);
  if (!reply.ok()) return core::Error::Wrap(reply.error(), kMethod);
  return reply;
}

std::unique_ptr<BindingCalledSubscription> RuntimeDomain::subscribeBindingCalled(const core::ScopePtr& scope) const {
  // Selects by event name only, so calls of every binding on this connection arrive here. The
  // receiver tells them apart by the event's `name`.
  return std::make_unique<BindingCalledSubscription>(conn_->subscribe(scope, "Runtime.bindingCalled"));
}

}  // namespace cdpclient
