/*
 * Creates the broker's own Unix listening socket and clears sockets left by earlier runs.
 * create_server uses the runtime folder or the fallback, makes it owner-only, deletes dead sockets
 * whose names fit the prefix-id-suffix shape, then listens on a name built from the id and wraps
 * the descriptor in an acceptor. The returned EndpointTrace removes the bound socket file when it
 * runs.
 */
#include "platform/posix/own_endpoint.h"

#include <algorithm>
#include <string>
#include <utility>

#include "platform/fs.h"
#include "platform/posix/unix_socket.h"

namespace platform::own_endpoint {

namespace {

// Only the person's own account may connect; the token hello decides the
// rest.
constexpr auto kSocketMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

constexpr std::string_view kPrefix = "mirelot-";
constexpr std::string_view kSuffix = ".sock";
// is_socket_name expects exactly this many lowercase hex characters between prefix and suffix.
constexpr std::size_t kIdLength = 32;

}  // namespace

Path socket_folder(const Path& fallback) { return unix_socket::runtime_dir().value_or(fallback); }

bool is_socket_name(std::string_view name) {
  // Example: "mirelot-" (8) + 32 + ".sock" (5) is exactly 45 characters. Any other length is
  // rejected before the characters are looked at.
  if (name.size() != kPrefix.size() + kIdLength + kSuffix.size()) return false;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  return std::ranges::all_of(name.substr(kPrefix.size(), kIdLength),
                             [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

void remove_dead_sockets(const Path& folder) {
  auto entries = fs::list_dir(folder);
  if (!entries) return;
  for (const auto& entry : *entries) {
    // Only names of this exact shape are touched, so other files in a shared runtime folder stay.
    // A failed removal is ignored.
    if (!is_socket_name(entry.name)) continue;
    (void)unix_socket::remove_dead_socket(folder / entry.name, kDeadSocketAge);
  }
}

}  // namespace platform::own_endpoint

namespace platform::transport {

std::expected<own_endpoint::Listening, IoError> create_server(const asio::any_io_executor& executor,
                                                              std::string_view id,
                                                              const own_endpoint::Path& fallback_folder) {
  using namespace own_endpoint;
  const Path folder = socket_folder(fallback_folder);
  if (auto private_folder = unix_socket::owner_only_folder(folder); !private_folder) {
    return std::unexpected(std::move(private_folder.error()));
  }
  // Each start makes a socket of a new name, and only a clean stop removes
  // it: what killed brokers left behind goes here.
  remove_dead_sockets(folder);
  auto path = folder / (std::string(kPrefix) + std::string(id) + std::string(kSuffix));
  auto listening = unix_socket::listen(path, kSocketMode);
  if (!listening) return std::unexpected(std::move(listening.error()));
  auto acceptor = unix_socket::adopt_acceptor(executor, std::move(listening->handle));
  if (!acceptor) return std::unexpected(std::move(acceptor.error()));
  // The bound path moves into the trace, so the socket file is removed only when the trace runs,
  // not when this scope ends.
  return Listening{std::move(path), std::move(*acceptor),
                   EndpointTrace([bound = std::move(listening->path)]() mutable { bound.remove(); })};
}

}  // namespace platform::transport
