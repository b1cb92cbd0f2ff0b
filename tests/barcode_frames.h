// Test support: PNG frames that carry their index as a bar code, and the
// indices read back from a recorded video, so that a test can tell a frame
// lost, doubled or out of order from a frame merely miscounted.
//
// The bar code is the top eighth of the frame, cut into 12 stripes; stripe i
// is white when bit i of the index is set, black otherwise. Stripes that wide
// survive scaling onto another canvas size and lossy coding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.h"

namespace testing_frames {

// The pattern under the bar code: ffmpeg's moving test pattern, the same in
// images with an alpha channel (every pixel opaque), or noise that no
// compressor can shrink.
enum class Pattern { kTestSource, kTestSourceWithAlpha, kNoise };

// `count` frames (indices 0 to count-1, at most 4096) of `size` ("WxH"),
// concatenated PNG images, made with ffmpeg.
core::Result<std::string> makeBarcodedFrames(std::string_view size, int count, Pattern pattern);

// Cuts concatenated PNG images into single images by walking their chunks
// up to IEND.
std::vector<std::string_view> splitPNGs(std::string_view bytes);

// Frame i taken from one of `sets` (each holding the same indices) chosen by
// a pseudo-random sequence from `seed`: frames of mixed sizes in index order.
std::string mixFrames(const std::vector<std::string>& sets, unsigned seed);

// The index of every frame of the video at `path`, in the video's order,
// decoded with ffmpeg.
core::Result<std::vector<int>> readFrameIndices(const std::string& path);

// Empty when `indices` is exactly 0, 1, ..., count-1; otherwise what is
// wrong with it (missing, doubled or misplaced frames).
std::string describeMismatch(const std::vector<int>& indices, int count);

}  // namespace testing_frames
