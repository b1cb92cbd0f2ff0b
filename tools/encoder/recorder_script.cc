/*
 * Renders the page-side recorder script from a stored template and evaluates it in a tab, handing
 * back the remote id of the object the script yields. The template must be parsed by the start-up
 * step first, since rendering reads that shared copy and fails while it is empty. From then on
 * control runs straight through render, evaluate and reply checking, with errors of the first two
 * wrapped to name the stage that failed.
 */
#include "tools/encoder/recorder_script.h"

#include <optional>

#include "core/format/format.h"
#include "tools/encoder/script_template.h"

namespace encoder {

namespace {

// Written once by the start-up step, before any task runs; only read after.
std::optional<ScriptTemplate>& parsedTemplate() {
  static std::optional<ScriptTemplate> t;
  return t;
}

}  // namespace

core::Error initRecorderScriptTemplate(std::string_view text) {
  auto parsed = ScriptTemplate::Parse("recorderScript", text);
  if (!parsed.ok()) return parsed.error();
  parsedTemplate() = std::move(parsed).value();
  return core::Error();
}

core::Result<std::string> renderRecorderScript(const recorderScriptParams& params) {
  const auto& t = parsedTemplate();
  if (!t) return core::Error::New("template: recorderScript: not parsed");
  return t->render({
      {"BindingName", params.BindingName},
      {"ChunkInterval", std::to_string(params.ChunkInterval)},
      {"Width", std::to_string(params.Width)},
      {"Height", std::to_string(params.Height)},
      {"Alpha", params.Alpha ? "true" : "false"},
  });
}

core::Result<std::string> initRecorderJS(const core::ScopePtr& scope, const cdpclient::Holder& tab,
                                         const std::string& bindingName, long width, long height,
                                         bool alpha) {
  auto script = renderRecorderScript({bindingName, kChunkIntervalMillis, width, height, alpha});
  if (!script.ok()) return core::Error::Wrap(script.error(), "render recorder script");
  return evaluateRecorderScript(scope, tab, std::move(script).value());
}

core::Result<std::string> evaluateRecorderScript(const core::ScopePtr& scope, const cdpclient::Holder& tab,
                                                 std::string script) {
  cdpclient::EvaluateArgs args;
  args.expression = std::move(script);
  // The controller has to stay alive in the page, so the reply carries a handle to it, not a
  // serialized copy.
  args.returnByValue = false;
  auto reply = tab.client.runtime.evaluate(scope, args);
  if (!reply.ok()) return core::Error::Wrap(reply.error(), "evaluate recorder script");

  // A script that throws still gives a successful protocol reply; the exception is reported inside
  // it.
  if (reply->exceptionDetails) {
    const auto& exception = reply->exceptionDetails->exception;
    std::string description = "unknown";
    if (exception && exception->description) description = *exception->description;
    return core::errorf("recorder script exception: %s", description);
  }
  // Primitives carry no object id, so a script that yields 42 or undefined ends in the error
  // below.
  if (reply->result.objectId && !reply->result.objectId->empty()) return *reply->result.objectId;
  return core::Error::New("recorder script did not return controller object");
}

}  // namespace encoder
