#pragma once
// The address of a Unix socket (internal to the Linux layer).

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>

namespace platform {

struct UnixAddress {
  sockaddr_un address{};
  socklen_t size = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

/// How a leading "@" is read: as part of a file name, or as the mark of an
/// abstract name (the service manager's notify socket may be either).
enum class AtSign { Path, Abstract };

/// The address of the socket named `name`: a file path with its closing NUL
/// inside the address, or with `AtSign::Abstract` and a leading "@" an
/// abstract name, whose "@" becomes the leading NUL and which ends with its
/// last byte. None when the name is empty, does not fit, or holds a NUL (the
/// kernel would cut the path there and reach another socket).
inline std::optional<UnixAddress> unix_address(std::string_view name, AtSign at = AtSign::Path) {
  UnixAddress out;
  out.address.sun_family = AF_UNIX;
  const bool abstract = at == AtSign::Abstract && !name.empty() && name.front() == '@';
  const std::size_t room = abstract ? sizeof out.address.sun_path : sizeof out.address.sun_path - 1;
  if (name.empty() || name.size() > room || name.find('\0') != std::string_view::npos) return std::nullopt;
  std::memcpy(out.address.sun_path, name.data(), name.size());
  out.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (abstract) {
    out.address.sun_path[0] = '\0';
  } else {
    out.size += 1;
  }
  return out;
}

}  // namespace platform
