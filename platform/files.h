// Files and directories: the temporary directory, private directories under
// it, removing a tree without following links, and the search path.
// All functions are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"

namespace platform {

// The directory for temporary files: $TMPDIR when it holds text, else /tmp
// (on Windows the system's own rule). Trailing separators are dropped.
std::string tempDir();

// Creates a new directory under tempDir() named `prefix` followed by a
// unique suffix, readable only by this user (mode 0700), and returns its
// path. `prefix` must not contain a path separator.
core::Result<std::string> makePrivateTempDir(std::string_view prefix);

// Removes `path` and, when it is a directory, everything below it. Symbolic
// links are removed, never followed, at every level. A path that does not
// exist is not an error. The path itself is first removed directly (a file,
// a link or an empty directory) without the file hook; a directory that
// still holds entries is then walked, and each directory opened passes
// checkFile("open", dir) and each entry removed passes checkFile("remove",
// entry) first; a hook's refusal is returned unchanged and stops the walk.
core::Error removeTree(const std::string& path);

// Whether `path` names an existing entry of any kind (a directory too);
// links are followed.
bool statOk(const std::string& path);

// The whole content of the file at `path`.
core::Result<std::string> readFile(const std::string& path);

// Finds executable `name` as exec would: a name containing "/" is returned
// unchanged when it exists; otherwise each directory of $PATH is tried in
// order (an empty entry means the working directory) for an executable
// regular file. Fails with "look path <name>: executable file not found in
// $PATH".
core::Result<std::string> lookPath(const std::string& name);

}  // namespace platform
