// The page script that records in the hidden tab. It is kept as the template
// "recorderScript", parsed once at start-up, and rendered and evaluated when
// the first frame arrives. Its value is the controller object, with
// addFrame(dataURL) to queue one image as one video frame and stop() to end
// the recording once the queued frames have been drawn. The page sends the
// recorded pieces as chunk messages {"data": <base64>, "done": <bool>}
// through the binding.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "browser/cdp_client/holder.h"
#include "core/error/error.h"
#include "core/scope/scope.h"

namespace encoder {

struct recorderScriptParams {
  std::string BindingName;
  long ChunkInterval = 0;  // media recorder timeslice, milliseconds
  long Width = 0;          // canvas size in pixels
  long Height = 0;
  bool Alpha = true;       // whether the canvas keeps transparency
};

// The media recorder delivers a piece this often while it records.
inline constexpr long kChunkIntervalMillis = 1000;

// The page script's template text, as compiled into the program.
extern const std::string_view kRecorderScriptTemplate;

// Start-up step: parses the template. A template that does not parse is a
// programming error; the caller stops the program with the error's text.
core::Error initRecorderScriptTemplate(std::string_view text = kRecorderScriptTemplate);

// Renders the parsed template. Fails when start-up did not parse it.
core::Result<std::string> renderRecorderScript(const recorderScriptParams& params);

// Renders the script for a canvas of width x height and evaluates it in the
// tab, returning the remote object id of the controller object. Without
// `alpha` the canvas is opaque and the video carries no alpha plane, which
// spares the browser a second encoding of every frame.
core::Result<std::string> initRecorderJS(const core::ScopePtr& scope, const cdpclient::Holder& tab,
                                         const std::string& bindingName, long width, long height,
                                         bool alpha = true);

// The second half of initRecorderJS: evaluates an already rendered script
// and gives the id of the object it returns.
core::Result<std::string> evaluateRecorderScript(const core::ScopePtr& scope, const cdpclient::Holder& tab,
                                                 std::string script);

}  // namespace encoder
