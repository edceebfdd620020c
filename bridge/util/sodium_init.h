#pragma once
// One-time start of the crypto library, shared by every module that uses it.

namespace bridge {

/// Starts the crypto library once per process; later calls only report the
/// outcome of the first. True when the library is ready. Safe from any thread.
bool ensure_sodium();

}  // namespace bridge
