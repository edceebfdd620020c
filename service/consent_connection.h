#pragma once
// The approval window's connection on consent.sock.
//
// The window proves that it is the one the broker just had started: its
// first line carries the launch's single-use nonce, its socket's credentials
// must be the window account's, and its login session must be the person's.
// It then asks for one question at a time and sends the person's answers,
// until it ends, sends a line that cannot be read, or is told to make way
// (the person's wake) for a window on its own desktop.

#include <memory>

#include <asio/awaitable.hpp>

#include "platform/local_stream.h"
#include "platform/walled.h"

#include "service/host_state.h"

namespace host {

/// Request lines of the window, at most this many bytes before their "\n".
inline constexpr std::size_t kConsentLineMax = 4096;
/// The integrity a window needs when the assistive window is allowed.
inline constexpr std::uint32_t kAssistiveIntegrity = 0x2010;

/// The integrity the window's connection must have at least: the window
/// client's, or at most kAssistiveIntegrity when the packed options `flags`
/// allow the assistive window.
std::uint32_t required_window_integrity(std::uint32_t client_integrity, std::uint32_t flags);

/// Whether the window's caller `caller` may spend a nonce: its account is the
/// window's (`client.account_sid`, byte for byte) and its integrity at least
/// `required_window_integrity` of the client's with the packed options
/// `flags`. Whether it is restricted or in an app container is not looked at.
bool window_caller_allowed(const platform::walled::ClientIdentity& caller, const WindowClient& client,
                           std::uint32_t flags);

/// Serves one client of consent.sock. Any refusal before the request loop
/// closes the socket without a reply or a log line; a caller refused for its
/// account or integrity leaves the nonce usable, any later refusal spends
/// it. Races waits, so it runs on a strand of its own.
asio::awaitable<void> serve_consent_connection(platform::local::Stream socket,
                                               std::shared_ptr<HostState> host,
                                               std::chrono::milliseconds hello_timeout = std::chrono::seconds(3));

}  // namespace host
