// The log files behind the file sink: the host and user names that name
// them, and the opening of one file per severity.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/log/sinks.h"
#include "base/logsink/logsink.h"
#include "core/error/error.h"

namespace base::log {

// The host name up to its first "." ("unknownhost" when the system cannot
// tell) and the user's account name with every character other than an
// ASCII letter or digit replaced by "_" ("unknownuser" when there is none).
// Start-up thread only, once, before the sinks are registered.
void initHostAndUser();
const std::string& hostName();
const std::string& userName();

// The user name made safe for a file name.
std::string safeUserName(std::string_view account);

// Opens the log file of severity `s` for `sink`, named by the time `t`.
// Before the start-up mark: "log: Create called before varkel.Init", and
// nothing is made. Called under the file sink's lock.
core::Result<std::unique_ptr<flushSyncWriter>> openLogFile(fileSink* sink, logsink::Severity s,
                                                           std::chrono::system_clock::time_point t);

}  // namespace base::log
