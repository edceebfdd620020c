// Error values: errno carries the same meanings on every platform built for.
#include "platform/io_error.h"

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Maps an errno value to its kind: ENOTDIR counts as not found, EROFS joins EACCES and EPERM as
// permission denied, and any number not listed becomes Other.
IoKind kind_of(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return IoKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return IoKind::PermissionDenied;
    case EEXIST:
      return IoKind::AlreadyExists;
    case EINVAL:
    case ENAMETOOLONG:
      return IoKind::InvalidInput;
    case EINTR:
      return IoKind::Interrupted;
    case ETIMEDOUT:
      return IoKind::TimedOut;
    default:
      return IoKind::Other;
  }
}

}  // namespace

// A code of 0 marks an error made by io_error, which carries no OS number, so the message stands
// alone; code 2 gives "<message> (os error 2)".
std::string IoError::text() const {
  if (code == 0) return message;
  return message + " (os error " + std::to_string(code) + ")";
}

// The message is "<context>: " followed by strerror's text, or strerror's text alone when the
// context is empty; the code keeps err so text() can append it.
IoError io_error_from_errno(int err, std::string_view context) {
  std::string message;
  if (!context.empty()) {
    message.append(context);
    message.append(": ");
  }
  message.append(std::strerror(err));
  return IoError{kind_of(err), err, std::move(message)};
}

IoError io_error(IoKind kind, std::string message) {
  return IoError{kind, 0, std::move(message)};
}

}  // namespace platform
