/*
 * Answers the question of rights with a constant, without asking the system.
 */
#include "platform/env.h"

namespace platform {

bool runningAsRoot() { return false; }

}  // namespace platform
