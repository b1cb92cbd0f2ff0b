#include "platform/files.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/hook_slots.h"
#include "platform/posix_util.h"

namespace platform {
namespace {

using posix::UniqueFd;

// An entry's path for messages and hooks, as the walk met it: not cleaned.
std::string childPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The shortest path naming the same entry by lexical rules alone: doubled
// separators and "." dropped, ".." taking the element before it (none above
// the root), "." for an empty result.
std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Names in the directory open at `fd`, without "." and "..". Reads through a
// second descriptor because closedir closes the one it was given, and `fd`
// is still needed for the *at calls.
core::Result<std::vector<std::string>> listNames(int fd, const std::string& path) {
  int dupFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return posix::pathError("dup", path, errno);
  DIR* dir = ::fdopendir(dupFd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dupFd);
    return posix::pathError("fdopendir", path, err);
  }
  // A duplicate shares the file offset, so an earlier pass left it at the end.
  ::rewinddir(dir);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return posix::pathError("readdir", path, err);
  return names;
}

// Empties the directory open at `fd` (named `path`), depth first; with
// `hooked`, each directory opened and each entry removed passes the file
// hook first.
core::Error emptyDirectory(int fd, const std::string& path, bool hooked) {
  // Entries created while the walk runs show up in the next pass; a bounded
  // number of passes keeps a writer that never stops from holding us here.
  for (int pass = 0; pass < 3; ++pass) {
    auto names = listNames(fd, path);
    if (!names.ok()) return names.error();
    if (names->empty()) return core::Error();
    for (const std::string& name : *names) {
      std::string child = childPath(path, name);
      struct stat st;
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return posix::pathError("lstat", child, errno);
      }
      if (S_ISDIR(st.st_mode)) {
        if (hooked) {
          if (auto err = checkFile("open", child)) return err;
        }
        // O_NOFOLLOW: should the entry have become a link since fstatat, the
        // open fails instead of leading the walk out of the tree.
        UniqueFd sub(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub.valid()) {
          if (errno == ENOENT) continue;
          return posix::pathError("open", child, errno);
        }
        if (auto err = emptyDirectory(sub.get(), child, hooked)) return err;
        sub.reset();
        if (hooked) {
          if (auto err = checkFile("remove", child)) return err;
        }
        if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          return posix::pathError("unlinkat", child, errno);
        }
      } else {
        if (hooked) {
          if (auto err = checkFile("remove", child)) return err;
        }
        if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT) {
          return posix::pathError("unlinkat", child, errno);
        }
      }
    }
  }
  return core::Error();
}

// Creates `path` and every missing parent with `mode`. A directory made by
// someone else meanwhile is as good as one made here.
core::Error makeDirectories(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::Error();
    return posix::pathError("mkdir", path, ENOTDIR);
  }
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos) {
    std::size_t parentEnd = slash;
    while (parentEnd > 0 && path[parentEnd - 1] == '/') --parentEnd;
    if (parentEnd > 0) {
      if (auto err = makeDirectories(path.substr(0, parentEnd), mode)) return err;
    }
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return core::Error();
    return posix::pathError("mkdir", path, err);
  }
  return core::Error();
}

}  // namespace

std::string tempDir() {
  std::string dir = getEnv("TMPDIR").value_or("");
  if (dir.empty()) dir = "/tmp";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

core::Result<std::string> makePrivateTempDir(std::string_view prefix) {
  if (prefix.find('/') != std::string_view::npos) {
    return core::Error::New("make temp dir: prefix " + std::string(prefix) + " holds a path separator");
  }
  const std::string dir = tempDir();
  const std::string name = std::string(prefix) + "XXXXXX";
  // mkdtemp creates the directory with mode 0700 and fails rather than
  // reuse an existing name, so no other user can have prepared it.
  std::string pattern = childPath(dir, name);
  if (::mkdtemp(pattern.data()) != nullptr) return pattern;
  if (errno != ENOENT) return posix::pathError("mkdtemp", pattern, errno);
  if (auto err = makeDirectories(dir, 0755)) return err;
  // A failed mkdtemp may have left its own letters in the pattern.
  pattern = childPath(dir, name);
  if (::mkdtemp(pattern.data()) == nullptr) return posix::pathError("mkdtemp", pattern, errno);
  return pattern;
}

core::Error removeTree(const std::string& path) {
  if (path.empty()) return core::Error();
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return core::Error();
  int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return core::Error();
  int rmdirErr = errno;

  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return core::Error();
    return posix::pathError("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) return posix::pathError("unlink", path, unlinkErr);
  if (rmdirErr != ENOTEMPTY && rmdirErr != EEXIST) return posix::pathError("rmdir", path, rmdirErr);

  if (auto err = checkFile("open", path)) return err;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return core::Error();
    return posix::pathError("open", path, errno);
  }
  if (auto err = emptyDirectory(fd.get(), path, /*hooked=*/true)) return err;
  fd.reset();
  if (auto err = checkFile("remove", path)) return err;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return posix::pathError("rmdir", path, errno);
  return core::Error();
}

core::Error removeOwnDirectoryIn(const std::string& parent, const std::string& name) {
  const std::string path = childPath(parent, name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return core::Error::New("remove " + path + ": not a plain name");
  }
  UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd.valid()) return posix::pathError("open", parent, errno);
  // O_NOFOLLOW: a link by that name fails here (ELOOP or ENOTDIR) instead
  // of being followed, and so does anything that is not a directory.
  UniqueFd fd(::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return posix::pathError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return posix::pathError("stat", path, errno);
  if (st.st_uid != ::geteuid()) return core::Error::New("remove " + path + ": belongs to another user");
  if (auto err = emptyDirectory(fd.get(), path, /*hooked=*/false)) return err;
  fd.reset();
  if (::unlinkat(parentFd.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return posix::pathError("unlinkat", path, errno);
  }
  return core::Error();
}

core::Result<std::string> readLink(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return posix::pathError("readlink", path, errno);
    // A result that fills the buffer may have been cut short.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

bool sameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool statOk(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

core::Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return posix::pathError("open", path, errno);
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return content;
    if (errno == EINTR) continue;
    return posix::pathError("read", path, errno);
  }
}

core::Result<std::string> lookPath(const std::string& name) {
  auto notFound = [&] {
    return core::Error::Wrap(core::Error::New("executable file not found in $PATH"), "look path " + name);
  };
  if (name.empty()) return notFound();
  if (name.find('/') != std::string::npos) {
    if (statOk(name)) return name;
    return posix::pathError("look path", name, errno);
  }
  // exec's own default when PATH is not set at all.
  std::string pathList = getEnv("PATH").value_or("/bin:/usr/bin");
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = pathList.find(':', start);
    std::string dir = pathList.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (dir.empty()) dir = ".";
    std::string candidate = childPath(dir, name);
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0 &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return notFound();
}

File::~File() {
  // Not retried on EINTR: on Linux the descriptor is gone either way.
  ::close(fd_);
}

WriteCount File::write(std::string_view bytes) {
  WriteCount r;
  while (r.count < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + r.count, bytes.size() - r.count);
    if (n > 0) {
      r.count += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would be repeated for ever.
    r.error = posix::pathError("write", name_, n < 0 ? errno : EIO);
    break;
  }
  return r;
}

core::Error File::sync() {
  while (::fsync(fd_) != 0) {
    if (errno != EINTR) return posix::pathError("sync", name_, errno);
  }
  return core::Error();
}

core::Result<std::unique_ptr<File>> createExclusive(const std::string& path, uint32_t mode) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return posix::pathError("open", path, errno);
  return std::unique_ptr<File>(new File(path, fd));
}

core::Error replaceSymlink(const std::string& target, const std::string& linkPath) {
  struct stat st;
  if (::lstat(linkPath.c_str(), &st) == 0) {
    // Only a link of ours may go: a file or directory there is someone's.
    if (!S_ISLNK(st.st_mode)) return posix::pathError("symlink", linkPath, EEXIST);
    if (::unlink(linkPath.c_str()) != 0 && errno != ENOENT) return posix::pathError("unlink", linkPath, errno);
  } else if (errno != ENOENT) {
    return posix::pathError("lstat", linkPath, errno);
  }
  if (::symlink(target.c_str(), linkPath.c_str()) != 0) return posix::pathError("symlink", linkPath, errno);
  return core::Error();
}

core::Result<std::string> currentDirectory() {
  std::string dir(256, '\0');
  for (;;) {
    if (::getcwd(dir.data(), dir.size()) != nullptr) {
      dir.resize(std::char_traits<char>::length(dir.c_str()));
      return dir;
    }
    if (errno != ERANGE || dir.size() >= (size_t{1} << 20)) {
      return core::Error::Wrap(core::Error::New(posix::errnoText(errno)), "getcwd");
    }
    dir.resize(dir.size() * 2);
  }
}

bool isAbsolutePath(const std::string& path) { return !path.empty() && path.front() == '/'; }

core::Result<std::string> absolutePath(const std::string& path) {
  if (isAbsolutePath(path)) return path;
  auto cwd = currentDirectory();
  if (!cwd.ok()) return cwd.error();
  return cleanPath(*cwd + "/" + path);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return childPath(dir, name);
}

}  // namespace platform
