// The toolchain's coverage report.
#pragma once

namespace platform {

// Writes the coverage counters of a build made for coverage measurement
// (gcc --coverage); does nothing in any other build. Safe from any thread.
void writeCoverageReport();

}  // namespace platform
