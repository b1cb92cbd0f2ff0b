// Test build of the encoder: the program itself, with every thread start
// after the first N failing (N the first argument, which the program does
// not read), as the system fails them when it runs out of threads.
// Usage: encoder_thread_failure N
#include <cstdlib>

#include "platform/thread.h"

int encoderMain(int argc, char** argv);  // tools/encoder/main.cc, renamed

int main(int argc, char** argv) {
  platform::testonly::failThreadStartsAfter(argc > 1 ? std::atoi(argv[1]) : -1);
  return encoderMain(argc, argv);
}
