#include "base/log/files.h"

#include "base/varkel/varkel.h"
#include "platform/host.h"

namespace base::log {
namespace {

std::string& hostNameValue() {
  static std::string value = "unknownhost";
  return value;
}

std::string& userNameValue() {
  static std::string value = "unknownuser";
  return value;
}

}  // namespace

std::string safeUserName(std::string_view account) {
  std::string out;
  out.reserve(account.size());
  for (size_t i = 0; i < account.size();) {
    const auto c = static_cast<unsigned char>(account[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // One "_" per character: a valid UTF-8 sequence counts once, any other
    // byte by itself.
    size_t n = 1;
    if (c >= 0xC2 && c <= 0xF4) {
      const size_t want = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      size_t k = 1;
      while (k < want && i + k < account.size() && (static_cast<unsigned char>(account[i + k]) & 0xC0) == 0x80) ++k;
      if (k == want) n = want;
    }
    out.push_back('_');
    i += n;
  }
  return out;
}

void initHostAndUser() {
  if (auto host = platform::hostName(); host.ok()) {
    const size_t dot = host->find('.');
    hostNameValue() = dot == std::string::npos ? *host : host->substr(0, dot);
  }
  const std::string account = platform::lookupUser();
  if (!account.empty()) userNameValue() = account;
  userNameValue() = safeUserName(userNameValue());
}

const std::string& hostName() { return hostNameValue(); }
const std::string& userName() { return userNameValue(); }

core::Result<std::unique_ptr<flushSyncWriter>> openLogFile(fileSink*, logsink::Severity,
                                                           std::chrono::system_clock::time_point) {
  if (!varkel::Initialized()) return core::Error::New("log: Create called before varkel.Init");
  // The files themselves come with the maker's start-up step, which this
  // program does not have.
  return core::Error::New("log: cannot create log: log files are not available");
}

}  // namespace base::log
