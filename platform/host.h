// Who and where the process runs: the machine's host name and the account
// of the process's user, as the system reports them.
#pragma once

#include <string>

#include "core/error/error.h"

namespace platform {

// The machine's host name as the system gives it (on Windows the physical
// DNS host name), unchanged; an error when the query fails.
core::Result<std::string> hostName();

// The account name of the process's user, without a domain; empty when the
// account cannot be looked up or is not a user account.
std::string lookupUser();

}  // namespace platform
