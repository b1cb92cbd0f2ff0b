// Hook slots in the platform's guarded operations: starting a process,
// removing a directory tree (each directory opened and each entry removed)
// and opening a network connection. Each slot is filled at most once, at
// start-up, by the security hooks; an empty slot allows everything.
// A check returns the empty error to allow the operation, or the error that
// the operation then fails with.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace platform {

using ProcessCheck = std::function<core::Error(const std::string& path, const std::vector<std::string>& args)>;
// `op` is "open" for a directory being opened, "remove" for an entry being removed.
using FileCheck = std::function<core::Error(const std::string& op, const std::string& path)>;
// `network` is "tcp"; host and port as they stand in the endpoint, before resolution.
using NetworkCheck = std::function<core::Error(const std::string& network, const std::string& host, const std::string& port)>;

// Fill a slot. Filling a slot a second time fails and leaves the first hook.
core::Error setProcessCheck(ProcessCheck check);
core::Error setFileCheck(FileCheck check);
core::Error setNetworkCheck(NetworkCheck check);

// Run a slot's hook (allow when empty). Safe from any thread once start-up is done.
core::Error checkProcessStart(const std::string& path, const std::vector<std::string>& args);
core::Error checkFile(const std::string& op, const std::string& path);
core::Error checkNetwork(const std::string& network, const std::string& host, const std::string& port);

}  // namespace platform
