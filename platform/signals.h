// The process's one owner of signal handling: the fault path and the
// termination from outside.
//
// Faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE, and a C++ exception that escapes
// any thread, or another call of std::terminate): the faulting thread writes
// a notice ("fatal error: ...", what and which thread) and its own stack to
// standard error with async-signal-safe calls only, then hands over to a
// watcher thread that runs the exit-function slot (platform/exit.h) once and
// ends the process with status 2. If the exit function has not returned
// within 30 s, the faulting thread ends the process with status 2 itself; if
// the fault is in the watcher, the process ends after the notice. A second
// fault parks its thread. SIGABRT is not trapped.
//
// Termination (SIGTERM, SIGINT, SIGHUP): blocked in every thread and taken
// by a signal-watching thread with sigwait, which runs the termination
// clean-ups (never the exit function), restores the signal's default action
// and raises it again, so the process still ends by that signal. A signal
// that the process inherited as ignored (nohup) is left alone.
#pragma once

#include <functional>

namespace platform {

// Installs the fault handlers, blocks the termination signals and starts
// the watcher threads. Called once by the start-up function, from the main
// thread, before any other thread starts (threads inherit the blocked
// mask).
void installSignalHandling();

// Adds a clean-up for a termination from outside; clean-ups run last added
// first, on a thread of their own. All of them together get 5 s: then, or
// at a second termination signal, the process ends by the signal whatever
// they are doing. A clean-up that throws is passed over. Safe from any
// thread.
void onTermination(std::function<void()> cleanup);

// For a forked child before exec: restores the default signal mask and
// dispositions, so the started program does not inherit blocked signals.
// Async-signal-safe.
void resetSignalsForChild();

// Gives the calling thread an alternate signal stack (startThread does it
// for every thread it starts; the start-up function for the main thread).
void prepareThreadForFaults();

}  // namespace platform
