#include "platform/io_error.h"

namespace platform {

// The system's own codes are errno values.
IoError io_error_from_system(int code, std::string_view context) { return io_error_from_errno(code, context); }

}  // namespace platform
