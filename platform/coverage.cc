#include "platform/coverage.h"

// Defined by gcc's coverage run-time, which only a --coverage build links
// in; elsewhere the weak reference stays null.
extern "C" void __gcov_dump(void) __attribute__((weak));

namespace platform {

void writeCoverageReport() {
  if (__gcov_dump != nullptr) __gcov_dump();
}

}  // namespace platform
