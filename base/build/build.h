// Build information: the stamps that the build writes into the program when
// it is linked (when, by whom, with which tool, for which target), each
// trimmed at start and replaced by its default when empty, and the texts
// made from them. None of the operations fails: a stamp that does not read
// as what it should falls back as documented. Any thread, after Init.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace base::build {

// The module's start-up step: builds the defaults table and normalises
// every stamp. Called first of all by the start-up function.
void Init();

// The build time: the build time stamp's Unix seconds (0 when unset or not
// a number; the nearest limit beyond 64 bits).
std::chrono::sys_seconds Time();
// The build time as text in the "America/Los_Angeles" zone (the local zone
// when that zone's data is missing): "Mar  5 2024 09:07:03 -0800".
std::string TimePST();
// One line describing the source client, no newline.
std::string ClientInfo();
// The build description, several lines, each beginning with `prefix` and
// ending in a newline.
std::string Summary(std::string_view prefix);
// The builder's identity stamp, "user@host:directory".
std::string BuildIdentity();

// The words of the build description for this toolchain and platform:
// compiler name and version text, operating system ("linux"),
// architecture ("amd64").
struct Toolchain {
  std::string compiler;
  std::string version;
  std::string os;
  std::string arch;
};
Toolchain toolchain();

namespace testonly {
// Normalises `stamps` (stamp name -> value as linked; a missing name reads
// as empty) in place of what the build linked in, as Init would.
void initWith(const std::map<std::string, std::string>& stamps);
// The raw value of one stamp after normalisation.
std::string stamp(std::string_view name);
// TimePST's layout for the zone `zone`, with the same fallback.
std::string timeIn(const std::string& zone);
}  // namespace testonly

}  // namespace base::build
