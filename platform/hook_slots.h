// Hook slots in the platform's guarded operations: starting a process,
// removing a directory tree (each directory opened and each entry removed)
// and opening a network connection. There are two slots, the file hook and
// the dial hook, each filled at most once, at start-up, by the security
// hooks; an empty slot allows everything. A hook returns the empty error to
// allow the operation, or the error that the operation then fails with,
// before any of it is attempted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace platform {

// What the file hook is told, by operation:
//
//   operation          access bits             kind  arguments
//   starting a process 8                       1     working directory ("" when
//                                                    inherited), then the whole
//                                                    argument list, program first
//   opening            1 read, 2 write, 3 both 2     none
//   removing an entry  4                       4     none
//
// and the path: the executable's for a process start, otherwise the full
// path of the directory or entry.
inline constexpr int64_t kAccessRead = 1;
inline constexpr int64_t kAccessWrite = 2;
inline constexpr int64_t kAccessRemove = 4;
inline constexpr int64_t kAccessExecute = 8;
inline constexpr int64_t kOperationStartProcess = 1;
inline constexpr int64_t kOperationOpen = 2;
inline constexpr int64_t kOperationRemove = 4;

using FileHook = std::function<core::Error(int64_t accessBits, const std::string& path, int64_t operationKind,
                                           const std::vector<std::string>& arguments)>;
// `network` is "tcp"; `address` is "host:port" as the endpoint names them,
// before resolution, an IPv6 host in brackets ("[::1]:9222").
using DialHook = std::function<core::Error(const std::string& network, const std::string& address)>;

// Fill a slot. Filling a filled slot fails and leaves the first hook.
core::Error setFileHook(FileHook hook);
core::Error setDialHook(DialHook hook);

// The guarded operations' calls, each run through its slot (allowed when
// empty). Safe from any thread.
//
// A process start: `args` are the arguments after the program name.
core::Error checkProcessStart(const std::string& path, const std::vector<std::string>& args);
// Inside a tree removal: `op` is "open" for a directory opened to list its
// entries, "remove" for an entry about to be removed.
core::Error checkFile(const std::string& op, const std::string& path);
// An outgoing connection, host and port as they stand in the endpoint.
core::Error checkNetwork(const std::string& network, const std::string& host, const std::string& port);

}  // namespace platform
