// The encoder's run, after its start-up: the browser, the splitter, the
// recording and the standard output writer, from the first frame to the end
// of the video.
#pragma once

namespace encoder {

// The process's exit status: 0 when every frame was recorded and written
// out, 1 when the run could not start (each failure already reported).
int run();

}  // namespace encoder
