#pragma once
#ifdef _WIN32
#error "platform/posix/own_endpoint.h is Linux-only"
#endif
// The files of standalone brokers' own sockets: which folder holds them,
// which names are theirs, and the removal of those left behind by brokers
// killed before their stop.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "platform/own_endpoint.h"

namespace platform::own_endpoint {

/// The folder for a person's own socket: the runtime folder when there is
/// one, else `fallback`.
Path socket_folder(const Path& fallback);

/// How long a socket file stays untouched by `remove_dead_sockets` after it
/// was made: another broker may be between binding and listening.
inline constexpr std::chrono::seconds kDeadSocketAge{5};

/// Whether `name` is the file name of a standalone broker's own socket:
/// "mirelot-", 32 lowercase hex characters, ".sock".
bool is_socket_name(std::string_view name);

/// Removes what earlier brokers killed before their stop left in `folder`:
/// files with an own socket's name that are dead sockets of this user
/// (`unix_socket::remove_dead_socket` with `kDeadSocketAge`). Nothing else
/// is touched; a folder that cannot be listed is left alone.
void remove_dead_sockets(const Path& folder);

}  // namespace platform::own_endpoint
