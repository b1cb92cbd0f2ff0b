// Test build of the encoder: the program itself, with security policies
// that allow everything and append each check, one line each, to the file
// that $ENCODER_HOOK_LOG names:
//   file <access bits> <operation kind> <path>[\t<argument>]...
//   dial <network> <address>
// The product has no way to set a policy; only this build does.
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/securityhook/securityhook.h"

int encoderMain(int argc, char** argv);  // tools/encoder/main.cc, renamed

namespace {

std::mutex logMu;

void logLine(const std::string& line) {
  const char* file = std::getenv("ENCODER_HOOK_LOG");
  if (file == nullptr) return;
  std::lock_guard lock(logMu);
  std::ofstream(file, std::ios::app) << line << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  namespace sh = base::securityhook;
  sh::testonly::setFilePolicy(
      [](int64_t bits, const std::string& path, int64_t kind, const std::vector<std::string>& args) {
        std::string line = "file " + std::to_string(bits) + " " + std::to_string(kind) + " " + path;
        for (const std::string& a : args) line += "\t" + a;
        logLine(line);
        return core::Error();
      });
  sh::testonly::setDialPolicy([](const std::string& network, const std::string& address) {
    logLine("dial " + network + " " + address);
    return core::Error();
  });
  return encoderMain(argc, argv);
}
