#include "platform/open_files.h"

namespace platform {

// Windows bounds a process's handles only by the system's resources: there
// is no limit to raise.
std::expected<void, IoError> raise_open_file_limit() { return {}; }

}  // namespace platform
