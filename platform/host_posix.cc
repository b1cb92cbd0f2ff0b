/*
 * Gets the host name from gethostname and the account name from the password database, by
 * effective user id.
 */
#include "platform/host.h"

#include <cerrno>
#include <climits>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "platform/posix_util.h"

namespace platform {

core::Result<std::string> hostName() {
  char name[HOST_NAME_MAX + 1];
  if (::gethostname(name, sizeof name) != 0) return core::Error::New("gethostname: " + posix::errnoText(errno));
  // A name cut to fit may arrive without its terminator.
  name[sizeof name - 1] = '\0';
  return std::string(name);
}

std::string lookupUser() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry;
  passwd* found = nullptr;
  for (;;) {
    const int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // Doubles below 1 MiB: 16384 bytes reach it in six steps, after which ERANGE ends in the empty
    // result.
    if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->pw_name == nullptr) return std::string();
    return std::string(found->pw_name);
  }
}

}  // namespace platform
