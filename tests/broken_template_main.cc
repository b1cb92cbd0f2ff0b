// Test support: the program's start-up with a page-script template that
// does not parse. It must stop with status 2 before doing anything else.
#include "platform/exit.h"
#include "tools/encoder/start_up.h"

int main() {
  encoder::startUp("(function () { return {{.Width}; })()");
  platform::exitProcess(0);  // not reached
}
