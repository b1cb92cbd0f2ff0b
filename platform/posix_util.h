// Helpers shared by the POSIX implementation files of the platform layer.
// Internal to platform/: nothing outside it includes this header.
#pragma once

#include <string>
#include <string_view>

#include "core/error/error.h"

namespace platform::posix {

// The C library's text for `err`, starting in lower case so that it reads
// as the tail of a wrapped message ("open x: no such file or directory").
std::string errnoText(int err);

// "<op> <path>: <errno text>".
core::Error pathError(std::string_view op, std::string_view path, int err);

// Reads from `fd` into `buf` until `size` bytes have come or the stream
// ends or fails, retrying interrupted reads; gives the count read. For the
// small fixed-size reports that a forked child sends over a pipe.
std::size_t readUpTo(int fd, void* buf, std::size_t size);

// Owns one file descriptor and closes it once.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace platform::posix
