// Typed DevTools operations over a Connection: the few the recorder uses.
// Each one fails with "<Domain>.<operation>: <cause>", the cause being the
// connection's call error or, for a reply that does not decode, what was
// wrong with it. Arguments left unset (std::nullopt) are left out of the
// request. All operations block the calling thread until the reply, the
// scope's end or the connection's close; any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "browser/cdp_client/connection.h"
#include "core/error/error.h"
#include "core/scope/scope.h"

namespace cdpclient {

// A JavaScript value as the page describes it.
struct RemoteObject {
  std::string type;
  std::optional<std::string> subtype;
  std::optional<std::string> objectId;
  std::optional<std::string> description;
  std::optional<boost::json::value> value;  // with returnByValue, or for primitives
};

struct ExceptionDetails {
  std::string text;
  std::optional<RemoteObject> exception;
};

struct EvaluateArgs {
  std::string expression;
  bool returnByValue = false;  // always sent, also when false
};

struct EvaluateReply {
  RemoteObject result;
  std::optional<ExceptionDetails> exceptionDetails;
};

// One argument of callFunctionOn.
struct CallArgument {
  // The argument's value as JSON text, already serialised by the caller
  // (e.g. "\"data:image/png;base64,...\""); spliced into the request as it
  // is, unchecked and unescaped. Empty: no value.
  std::string value;
  // When set, takes the place of `value`: appends the value's JSON text
  // (about `writeValueSize` bytes) straight to the request, so that a value
  // of megabytes is written once, into the buffer that is sent.
  std::function<void(std::string&)> writeValue;
  std::size_t writeValueSize = 0;
  std::optional<std::string> objectId;
};

struct CallFunctionOnArgs {
  std::string functionDeclaration;
  std::string objectId;
  std::vector<CallArgument> arguments;
  std::optional<bool> returnByValue;
  std::optional<bool> awaitPromise;
};

using CallFunctionOnReply = EvaluateReply;

// Runtime.bindingCalled: the page called a binding added with addBinding.
struct BindingCalledEvent {
  std::string name;
  std::string payload;
  int64_t executionContextId = 0;
};

// Runtime.bindingCalled events, decoded. Same rules as Subscription; a
// received event that does not decode fails receive with
// "Runtime.bindingCalled: <what is wrong>" and the next call goes on.
class BindingCalledSubscription {
 public:
  explicit BindingCalledSubscription(std::unique_ptr<Subscription> sub) : sub_(std::move(sub)) {}
  const core::Waitable& readiness() const { return sub_->readiness(); }
  core::Result<BindingCalledEvent> receive();

 private:
  std::unique_ptr<Subscription> sub_;
};

class TargetDomain {
 public:
  explicit TargetDomain(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  core::Error activateTarget(const core::ScopePtr& scope, const std::string& targetId) const;
  core::Error closeTarget(const core::ScopePtr& scope, const std::string& targetId) const;

 private:
  std::shared_ptr<Connection> conn_;
};

class RuntimeDomain {
 public:
  explicit RuntimeDomain(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  core::Error enable(const core::ScopePtr& scope) const;
  core::Error addBinding(const core::ScopePtr& scope, const std::string& name) const;
  core::Result<EvaluateReply> evaluate(const core::ScopePtr& scope, const EvaluateArgs& args) const;
  // The arguments' values are copied once, into the request (or written
  // there by their writers); nothing else touches them.
  core::Result<CallFunctionOnReply> callFunctionOn(const core::ScopePtr& scope, const CallFunctionOnArgs& args) const;
  core::Error releaseObject(const core::ScopePtr& scope, const std::string& objectId) const;
  // Subscribes under `scope` to Runtime.bindingCalled on this connection.
  std::unique_ptr<BindingCalledSubscription> subscribeBindingCalled(const core::ScopePtr& scope) const;

 private:
  std::shared_ptr<Connection> conn_;
};

// The protocol client bound to one connection. Cheap to copy; holds the
// connection shared.
class Client {
 public:
  explicit Client(std::shared_ptr<Connection> conn) : target(conn), runtime(conn) {}

  TargetDomain target;
  RuntimeDomain runtime;
};

}  // namespace cdpclient
