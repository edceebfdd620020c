#pragma once
#ifdef _WIN32
#error "platform/posix/x11_access.h is Linux-only"
#endif
// The approval window's access to an X display. An X server keeps its own
// list of who may connect; the window's account is let in by one
// server-interpreted entry, "localuser:<account>", which admits the local
// processes of that account, and is shut out again by removing it. Nothing
// else in the list is touched.
//
// The server is spoken to as the process's own user, presenting the first
// MIT-MAGIC-COOKIE-1 entry for the display that the given authority file
// holds; without a file, or without a matching entry, no cookie is sent and
// the server's list alone decides whether the connection is let in.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/io_error.h"

namespace platform::x11_access {

template <class T>
using Result = std::expected<T, IoError>;

/// The X server of `display` (":0") and the authority file to present a
/// cookie from.
struct Server {
  std::string display;
  std::optional<std::filesystem::path> authority;
};

/// Adds "localuser:<user>" to the server's access list (already there:
/// nothing changes).
Result<void> add_local_user(const Server& server, std::string_view user);

/// Removes "localuser:<user>" from the server's access list (not there:
/// nothing changes).
Result<void> remove_local_user(const Server& server, std::string_view user);

/// The server's access list: each server-interpreted entry as
/// "<type>:<value>", any other as "<family number>/<address in hex>".
Result<std::vector<std::string>> list_entries(const Server& server);

}  // namespace platform::x11_access
