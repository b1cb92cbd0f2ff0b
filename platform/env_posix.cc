/*
 * Asks for the effective user id, so a set-user-ID root program counts too.
 */
#include "platform/env.h"

#include <unistd.h>

namespace platform {

bool runningAsRoot() { return ::geteuid() == 0; }

}  // namespace platform
