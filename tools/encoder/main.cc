// The encoder: PNG images on standard input, a WebM (VP9) video on standard
// output, recorded by the media recorder of a hidden browser tab.
//
// The road of one frame: standard input -> splitter (png_splitter) -> main
// loop (run) -> recorder loop (webm_encoder) -> page script
// (recorder_script) -> binding -> chunk decoder (webm_encoder) -> standard
// output writer (run).
//
// This unit holds main() alone: the start-up names the frames above it,
// main's among them, which reads the debug information of this unit.
#include <cstddef>
#include <span>

#include "platform/exit.h"
#include "tools/encoder/run.h"
#include "tools/encoder/start_up.h"

int main(int argc, char** argv) {
  encoder::startUp(std::span<char* const>(argv, static_cast<std::size_t>(argc)));
  // Never returns into the C runtime: the splitter or a connection reader may
  // still be running, and static destructors must not run under them.
  platform::exitProcess(encoder::run());
}
