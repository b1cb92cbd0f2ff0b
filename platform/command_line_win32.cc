/*
 * Splits the process's wide command line into arguments and converts each to UTF-8, giving an
 * empty list if the split fails.
 */
#include "platform/command_line.h"

#include <windows.h>
#include <shellapi.h>

namespace platform {

std::vector<std::string> commandLine() {
  int n = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> args;
  if (wide == nullptr) return args;
  for (int i = 0; i < n; ++i) {
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    // The size counts the closing NUL: "abc" gives 4, hence 3 characters.
    std::string a(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, a.data(), size, nullptr, nullptr);
    args.push_back(std::move(a));
  }
  ::LocalFree(wide);
  return args;
}

}  // namespace platform
