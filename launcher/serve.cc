/*
 * Reports on standard error that no service runs here, and gives 1.
 */
#include "launcher/serve.h"

#include <iostream>

namespace launcher {

int serve(const Setup&) {
  std::cerr << "This is part of Mirelot's broker service, for the system to start: not yet served\n";
  return 1;
}

}  // namespace launcher
