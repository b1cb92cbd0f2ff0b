// The stamps as the build links them in: a list of (name, value) pairs
// ending with a pair of null pointers, written into a small object of its
// own at every link of a program (see write_stamps.cmake), so that a
// change of stamp relinks the program without recompiling anything else.
// A program linked without it has no stamps; each then reads as empty.
#pragma once

namespace base::build {

struct LinkedStamp {
  const char* name;
  const char* value;
};

}  // namespace base::build

// Weak: absent from programs (tests among them) linked without the stamps.
extern "C" [[gnu::weak]] const base::build::LinkedStamp varkel_build_stamps[];
