// A network of the process's own: a new network namespace that holds only
// the loopback interface, so that whatever listens on 127.0.0.1 in it can
// be reached by this process and the children it starts, and by no other
// process of the machine.
#pragma once

#include "core/error/error.h"

namespace platform {

// Moves the calling process into a network namespace of its own and brings
// its loopback interface up (127.0.0.1 and ::1). Children started later
// inherit the namespace; nothing outside it can connect to a port opened
// in it.
//
// With the right to make namespaces (root, or CAP_SYS_ADMIN) a plain
// network namespace is made. Without it, where the kernel lets an
// unprivileged user do so, a user namespace is made with it that maps only
// this process's own user and group ids onto themselves: the process keeps
// its identity (it does not become root inside), and a program it starts
// can still make the nested namespaces of its own sandbox.
//
// The whole sequence is first tried in a throw-away child, so that a system
// that allows the first step but refuses a later one (a security module
// that strips capabilities from new user namespaces, say) fails here with
// the process as it was. Fails with "private network: <step>: <reason>",
// the process unchanged; on systems without network namespaces always.
//
// Call it before the process starts its second thread: a namespace change
// reaches only the calling thread and the threads it starts afterwards, and
// the kernel refuses a new user namespace to a process with several threads.
core::Error enterPrivateNetwork();

}  // namespace platform
