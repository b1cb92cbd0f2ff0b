#include "base/logdebug/logdebug.h"

#include <exception>
#include <stdexcept>
#include <string>

namespace base::logdebug {
namespace {

// An exception that leaves a noexcept function ends the program at once
// through the platform's fault path, which reports it with its text and
// the stack and ends the process with status 2. It goes no further than
// this function: the fault path takes it right here.
[[noreturn]] void faultWithMessage(std::string_view format, std::span<const core::FormatArg> args) noexcept {
  std::string text;
  core::appendFormatArgs(text, format, args);
  std::rethrow_exception(std::make_exception_ptr(std::runtime_error(text)));
}

}  // namespace

FatalHook fatalHook = &faultWithMessage;

}  // namespace base::logdebug
