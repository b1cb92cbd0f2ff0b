// One place at which a policy could refuse the start of a process, the
// opening and removal of files within a tree removal, and the opening of a
// network connection. Init puts the two checks below into the platform's
// hook slots (platform/hook_slots.h); each check asks the policy of its
// kind and allows the operation when there is none. The program sets no
// policy, so every check allows; the guarded operations still pass through.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error/error.h"

namespace base::securityhook {

// A policy for outgoing connections: network kind ("tcp") and address
// ("host:port"); an error refuses the connection.
using DialHook = std::function<core::Error(const std::string& network, const std::string& address)>;
// A policy for file operations and process starts: access bits, path,
// operation kind and argument list (see platform/hook_slots.h for what
// each operation passes); an error refuses the operation.
using FileCheckHook = std::function<core::Error(int64_t accessBits, const std::string& path, int64_t operationKind,
                                                const std::vector<std::string>& arguments)>;

// The file check: the file policy's verdict on the arguments, unchanged;
// allowed when there is no policy. Any thread; takes no lock.
core::Error CheckFileOperation(int64_t accessBits, const std::string& path, int64_t operationKind,
                               const std::vector<std::string>& arguments);
// The dial check, likewise with the dial policy.
core::Error CheckNetConnection(const std::string& network, const std::string& address);

// The module's start-up step: puts CheckNetConnection into the platform's
// dial hook slot and CheckFileOperation into its file hook slot. A slot
// already filled stops the program ("SetDialHook called more than once",
// "SetFileHook called more than once"; status 2). Called once by the
// start-up function.
void Init();

namespace testonly {
// Stores a policy (an empty function clears it). The program itself has
// no way to set one; tests use these. Any thread: later checks see it.
void setDialPolicy(DialHook policy);
void setFilePolicy(FileCheckHook policy);
}  // namespace testonly

}  // namespace base::securityhook
