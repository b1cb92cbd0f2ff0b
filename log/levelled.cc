// The facade's first route into the base library's levelled logger.
#include <limits>

#include "base/log/log.h"
#include "log/log.h"

namespace logfacade {
namespace {

using base::log::Severity;

// Clamps to Level's range, since a bare cast of a verbosity that does not fit could come out small
// or negative and turn the check in VDepth around.
base::log::Level toLevel(int64_t verbosity) {
  if (verbosity > std::numeric_limits<base::log::Level>::max()) return std::numeric_limits<base::log::Level>::max();
  if (verbosity < std::numeric_limits<base::log::Level>::min()) return std::numeric_limits<base::log::Level>::min();
  return static_cast<base::log::Level>(verbosity);
}

// Every method passes one more level for itself, as the levelled logger's
// own depth forms do.
class VarkelLogger final : public LevelledLogger {
 public:
  void InfoDepthf(int depth, std::string_view format, const std::vector<core::FormatArg>& args) override {
    // Without the extra level, depth 0 would name this method instead of its caller.
    base::log::logf(depth + 1, Severity::INFO, false, false, format, args);
  }
  bool VDepth(int depth, int64_t verbosity) override {
    return static_cast<bool>(base::log::VDepth(depth + 1, toLevel(verbosity)));
  }
  void VerboseInfoDepthf(int depth, std::string_view format, const std::vector<core::FormatArg>& args) override {
    // Differs from InfoDepthf in the first flag alone; the caller has already asked VDepth, so
    // verbosity is not tested again here.
    base::log::logf(depth + 1, Severity::INFO, true, false, format, args);
  }
  void WarningDepthf(int depth, std::string_view format, const std::vector<core::FormatArg>& args) override {
    base::log::logf(depth + 1, Severity::WARNING, false, false, format, args);
  }
  void ErrorDepthf(int depth, std::string_view format, const std::vector<core::FormatArg>& args) override {
    base::log::logf(depth + 1, Severity::ERROR, false, false, format, args);
  }
  void FatalDepthf(int depth, std::string_view format, const std::vector<core::FormatArg>& args) override {
    base::log::fatalf(depth + 1, format, args);
  }
};

}  // namespace

LevelledLogger& varkelLogger() {
  // Never deleted, so a message logged while static objects are being destroyed still finds it.
  // Initialising the static also makes concurrent first calls share one object.
  static VarkelLogger* logger = new VarkelLogger();  // lives for the process
  return *logger;
}

}  // namespace logfacade
