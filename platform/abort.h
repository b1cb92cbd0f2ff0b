// Ending the process by the abort signal, as a crash does, so that whatever
// watches the process sees it die by signal 6.
#pragma once

#include "core/error/error.h"

namespace platform {

// Looks up the own process, restores the default action of the abort
// signal (SIGABRT) and sends it to the process. On success the process is
// ending and the call may still return meanwhile; the caller waits. Fails
// when the process cannot be found or the signal cannot be sent (always on
// Windows, where a process can only be killed).
core::Error sendAbortSignal();

}  // namespace platform
