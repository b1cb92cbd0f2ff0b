/*
 * Each query asks for the needed size first, then fetches the data; the user's name is reached
 * from the process token through its SID.
 */
#include "platform/host.h"

#include <windows.h>

#include <memory>
#include <vector>

namespace platform {

core::Result<std::string> hostName() {
  DWORD size = 0;
  ::GetComputerNameExA(ComputerNamePhysicalDnsHostname, nullptr, &size);
  // The extra byte keeps the buffer non-empty even if the size query leaves 0.
  std::vector<char> name(size + 1);
  if (!::GetComputerNameExA(ComputerNamePhysicalDnsHostname, name.data(), &size)) {
    return core::Error::New("GetComputerNameEx: error " + std::to_string(::GetLastError()));
  }
  // After success, size no longer counts the terminator.
  return std::string(name.data(), size);
}

std::string lookupUser() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::string();
  // Closed on every way out.
  std::unique_ptr<void, decltype(&::CloseHandle)> owner(token, &::CloseHandle);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, info.data(), size, &size)) return std::string();
  // The SID lies inside info, so that buffer must live until the lookup below is done.
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  char name[256];
  char domain[256];
  DWORD nameSize = sizeof name;
  DWORD domainSize = sizeof domain;
  SID_NAME_USE use;
  if (!::LookupAccountSidA(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) return std::string();
  if (use != SidTypeUser) return std::string();
  return std::string(name, nameSize);
}

}  // namespace platform
