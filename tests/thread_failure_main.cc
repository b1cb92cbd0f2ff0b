// Test support: the encoder itself, with every thread start after the first
// N failing (N the first argument), as the system fails them when it runs
// out of threads. Usage: encoder_thread_failure N
#include <cstdlib>

#include "platform/thread.h"

// The program's own entry point, renamed so that this one can run first.
#define main encoderMain
#include "tools/encoder/main.cc"
#undef main

int main(int argc, char** argv) {
  platform::testonly::failThreadStartsAfter(argc > 1 ? std::atoi(argv[1]) : -1);
  encoderMain();
}
