// Files and directories: the temporary directory, private directories under
// it, removing a tree without following links, the search path, files
// created for writing, symbolic links and the path rules.
// All functions are safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error/error.h"
#include "platform/console.h"

namespace platform {

// The directory for temporary files: $TMPDIR when it holds text, else /tmp
// (on Windows the system's own rule). Trailing separators are dropped.
std::string tempDir();

// Creates a new directory under tempDir() named `prefix` followed by a
// unique suffix, readable only by this user (mode 0700), and returns its
// path. A temporary directory that does not exist yet is created first,
// with every missing parent, each with mode 0755 (less the umask). `prefix`
// must not contain a path separator.
core::Result<std::string> makePrivateTempDir(std::string_view prefix);

// Removes `path` and, when it is a directory, everything below it. Symbolic
// links are removed, never followed, at every level. A path that does not
// exist is not an error. The path itself is first removed directly (a file,
// a link or an empty directory) without the file hook; a directory that
// still holds entries is then walked, and each directory opened passes
// checkFile("open", dir) and each entry removed passes checkFile("remove",
// entry) first; a hook's refusal is returned unchanged and stops the walk.
core::Error removeTree(const std::string& path);

// Removes the directory `name` that lies directly in directory `parent`,
// with everything in it, links removed and never followed, but only when it
// is a directory of its own, not a link, and belongs to this user;
// otherwise nothing is touched and an error says why. Unlike removeTree it
// does not pass the file hook: the hook guards the removal of the trees
// that the program itself names, and this clears up after another program. `name` must be
// a plain name: no separator, not "." or "..". The checks and the removal
// go through descriptors opened from `parent`, so a name swapped for a link
// meanwhile cannot lead the removal elsewhere.
core::Error removeOwnDirectoryIn(const std::string& parent, const std::string& name);

// The target of the symbolic link at `path`, as it is stored.
core::Result<std::string> readLink(const std::string& path);

// Whether `a` and `b` name the same existing file or directory (links
// followed); false when either does not exist.
bool sameFile(const std::string& a, const std::string& b);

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

// A file open for writing. It owns its descriptor and closes it only when
// destroyed, so whoever holds the object (a thread syncing it while another
// replaces it, say) always reaches this file and never a descriptor that
// has since been reused for another. Any thread; writes from several
// threads at once are not ordered.
class File {
 public:
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The path the file was created at.
  const std::string& name() const { return name_; }
  // Writes all of `bytes`, repeating partial writes; the count written and
  // the failure ("write <name>: <reason>").
  WriteCount write(std::string_view bytes);
  // Flushes what has been written to the disk ("sync <name>: <reason>").
  core::Error sync();

 private:
  friend core::Result<std::unique_ptr<File>> createExclusive(const std::string&, uint32_t);
  File(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  std::string name_;
  int fd_;
};

// Creates `path` for reading and writing with permission bits `mode` (less
// the umask), failing when anything, a dangling symbolic link included,
// is there already: "open <path>: file exists".
core::Result<std::unique_ptr<File>> createExclusive(const std::string& path, uint32_t mode);

// Makes a symbolic link at `linkPath` that points at `target`. A symbolic
// link already there is replaced; any other entry (a file, a directory) is
// left alone and the call fails with "symlink <linkPath>: file exists".
core::Error replaceSymlink(const std::string& target, const std::string& linkPath);

// The current working directory ("getcwd: <reason>" when it cannot be
// told, as when it has been removed).
core::Result<std::string> currentDirectory();

// Whether `path` is absolute by the platform's rules (on Windows a path
// without a drive, such as "/tmp", is not).
bool isAbsolutePath(const std::string& path);

// `path` itself when absolute; otherwise joined to the current working
// directory and cleaned (no ".", "..", or doubled separators). Fails when
// the current directory cannot be told.
core::Result<std::string> absolutePath(const std::string& path);

// `dir` and `name` joined by the platform's separator (not doubled when
// `dir` ends in one); `name` alone when `dir` is empty.
std::string joinPath(const std::string& dir, const std::string& name);

}  // namespace platform
