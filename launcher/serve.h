#pragma once
// The launcher service: serves launch requests from the broker on its socket.

#include "launcher/launch.h"

namespace launcher {

/// Runs the service in the foreground until it is told to stop; gives the
/// process exit code.
int serve(const Setup& setup);

}  // namespace launcher
