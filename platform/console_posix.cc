#include "platform/console.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/posix_util.h"

namespace platform {
namespace {

std::atomic<bool> wasOpen[3] = {true, true, true};

// Blocks until `fd` is ready for `events`. A descriptor that came with
// O_NONBLOCK set gives EAGAIN instead of blocking; this turns that back into
// a blocking call. Hang-up and error also end the wait, and the next read or
// write then reports what happened.
void waitReady(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

core::Error writeAll(int fd, const char* name, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        waitReady(fd, POLLOUT);
        continue;
      }
      return posix::pathError("write", name, errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return core::Error();
}

}  // namespace

void prepareStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st;
    if (::fstat(fd, &st) == 0 || errno != EBADF) continue;
    wasOpen[fd].store(false);
    int null = ::open("/dev/null", O_RDWR);
    // Descriptors are handed out lowest first, so with the lower ones open
    // this lands on `fd`; dup2 covers the case where it did not.
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  // A write to a pipe whose reader has gone must come back as EPIPE, which
  // the writer handles, rather than end the process with a signal.
  ::signal(SIGPIPE, SIG_IGN);
}

bool standardStreamWasOpen(int fd) {
  if (fd < 0 || fd > 2) return false;
  return wasOpen[fd].load();
}

ReadResult readStandardInput(std::span<uint8_t> buffer) {
  ReadResult r;
  for (;;) {
    ssize_t n = ::read(0, buffer.data(), buffer.size());
    if (n > 0) {
      r.count = static_cast<std::size_t>(n);
      return r;
    }
    if (n == 0) {
      r.end = buffer.size() > 0;
      return r;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitReady(0, POLLIN);
      continue;
    }
    r.error = posix::pathError("read", "/dev/stdin", errno);
    return r;
  }
}

core::Error writeStandardOutput(std::span<const uint8_t> bytes) {
  return writeAll(1, "/dev/stdout", bytes.data(), bytes.size());
}

core::Error writeStandardError(std::string_view text) {
  return writeAll(2, "/dev/stderr", reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

WriteCount writeStandardErrorWithin(std::string_view text, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  WriteCount out;
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // A blocking descriptor would hold a write that does not fit for as long
    // as the reader stalls. Ready for writing, a pipe takes PIPE_BUF bytes
    // without blocking, so each write waits here, where the wait is bounded.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{2, POLLOUT, 0};
    const int ready = remaining.count() > 0 ? ::poll(&p, 1, static_cast<int>(remaining.count())) : 0;
    if (ready < 0) {
      if (errno == EINTR) continue;
      out.error = posix::pathError("write", "/dev/stderr", errno);
      return out;
    }
    if (ready == 0) {
      out.error = core::Error::New("write /dev/stderr: timed out");
      return out;
    }
    const ssize_t n = ::write(2, data, left < PIPE_BUF ? left : PIPE_BUF);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      out.error = posix::pathError("write", "/dev/stderr", errno);
      return out;
    }
    data += n;
    left -= static_cast<std::size_t>(n);
    out.count += static_cast<std::size_t>(n);
  }
  return out;
}

int64_t processId() { return ::getpid(); }

}  // namespace platform
