#include "base/logdebug/logdebug.h"

#include "platform/fault.h"

namespace base::logdebug {
namespace {

[[noreturn]] void faultWithMessage(std::string_view format, std::span<const core::FormatArg> args) {
  std::string text;
  core::appendFormatArgs(text, format, args);
  platform::fault(text);
}

}  // namespace

FatalHook fatalHook = &faultWithMessage;

}  // namespace base::logdebug
