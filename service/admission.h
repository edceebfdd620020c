#pragma once
// Admission on the broker socket and the start of a person's broker.
//
// At accept, a client of broker.sock takes one of 16 greeting places, and
// where the system tells its account then (on Linux, from the socket's
// credentials) an account that is no person is closed at once and one
// account holds at most 8 of the places, so that no account's silent
// connections keep the people out.
//
// Each client of broker.sock is served by one task. It reads the client's
// first line (`WalledHello {role}`) within 3 seconds, identifies the caller
// by the credentials the kernel recorded for its socket, admits only a
// person (a login account, not a service account) while the policy allows
// sessions, finds that person's broker or starts it, records the person's
// login session for the approval window, and hands the same socket to the
// request loop with the hello's role. Whatever is refused before that is
// refused by closing the socket without writing a byte and without a log
// line. Where the rules give a console (on Linux, standard error), a client
// refused for not being a person, by the policy, or because its person's
// broker could not start is told there, once a minute for each account and
// reason, so an operator can see why.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "bridge/async/permits.h"
#include "bridge/util/rate_limit.h"
#include "platform/clock.h"
#include "platform/io_error.h"
#include "platform/local_stream.h"
#include "platform/registry.h"
#include "platform/walled.h"
#include "service/event_task.h"
#include "service/host_state.h"

namespace host {

using Socket = platform::local::Stream;

/// Bytes of a first line before its "\n", at most.
inline constexpr std::size_t kFirstLineMax = 256;
/// Buffer of a connection's line reader once admitted.
inline constexpr std::size_t kConnectionBuffer = 8192;

/// What admission decides by: who is a person, where the policy is read, and
/// the first line's deadline.
struct AdmissionRules {
  platform::walled::PersonRule persons;
  platform::registry::Files policy;
  std::chrono::milliseconds hello_timeout{3000};
  /// Where a caller's login session is read.
  platform::walled::LoginRecords login_records;
  /// The period of each person's event task.
  std::chrono::milliseconds event_tick = kEventTaskTick;
  /// The runtime's executor: each person's tasks get strands of it.
  asio::any_io_executor runtime;
  /// Reads who the caller of a connection is; the system's reading
  /// (`walled::client_identity` with `login_records`) when empty.
  std::function<platform::walled::Result<platform::walled::ClientIdentity>(Socket&)> identify;
  /// Checks that a person's folder is closed before the person starts (see
  /// `check_folder_closed`).
  std::function<std::expected<void, platform::IoError>(const std::filesystem::path&)> folder_closed;
  /// Whether a connection from login session 0 records that session for
  /// the approval window when none is recorded yet. On Linux it does, so
  /// that the window's session, read the same way, can be compared with it;
  /// on Windows session 0 is the services' own and never the person's.
  bool records_session_zero = true;
  /// Where a line for the operator at the console goes: why a client was
  /// refused (see `refusals_told`), and which of a person's files the
  /// person's broker could not write. On Linux standard error, where nothing
  /// else would tell; empty (nowhere) on Windows, whose refusals stay
  /// silent.
  std::function<void(const std::string&)> console;
  /// The refusals told on `console` within the last minute, by account and
  /// the reason's whole text: a client retrying in a loop makes one line a
  /// minute, and a new reason is told at once.
  std::shared_ptr<bridge::RateLimit> refusals_told = std::make_shared<bridge::RateLimit>(platform::steady_clock());
};

/// The lowest integrity level a person's connection may carry: medium.
inline constexpr std::uint32_t kPersonIntegrity = 0x2000;

/// Whether the caller `caller` is admitted, tested in this order: it is a
/// person by `persons` (`walled::is_person`: on Linux a uid in the login
/// range that is none of the service's accounts, on Windows a SID of a
/// person's shape), its integrity is at least kPersonIntegrity, it is not
/// restricted and not in an app container, and `sessions_disabled` (the
/// policy, read anew for each caller) gives false. The policy is read only
/// for a caller that passed everything before it.
bool admits(const platform::walled::ClientIdentity& caller, const platform::walled::PersonRule& persons,
            const std::function<bool()>& sessions_disabled);

/// Reads one line from `socket`, one byte per read, so that nothing after
/// its "\n" is taken from the socket. The line without its "\n"; none when
/// the socket ends (also after some bytes), a read fails, or a 257th byte
/// comes before the "\n".
asio::awaitable<std::optional<std::string>> read_first_line(Socket& socket);

/// `read_first_line` racing `timeout`: none when the time passes first.
/// Races two waits, so it runs on a strand.
asio::awaitable<std::optional<std::string>> read_first_line_within(Socket& socket, std::chrono::milliseconds timeout);

/// Starts the person `sid` (a person's identifier, see `walled::is_person`):
/// the person's folder (made when missing, must pass `rules.folder_closed`),
/// this computer's key, the broker keys, the broker with its state read from
/// the folder and its tick task (a tracked task on `rules.runtime`), and the
/// approval state. What an earlier step wrote stays when a later one fails.
std::expected<Person, platform::IoError> start_person(HostState& host, const std::string& sid,
                                                      const AdmissionRules& rules);

/// The greeting a client of broker.sock takes when it is accepted, or none
/// when it is to be closed at once, unanswered. Where the system tells the
/// client's account at accept (`walled::account_at_accept`), an account that
/// is no person by `rules.persons` is refused there (as it would be after
/// its hello), as is a client whose account cannot be read, and the account
/// takes one of its kGreetingPermitsPerAccount places; then one of the
/// host's kGreetingPermits places is taken. A client over its account's
/// share, or finding no place free, is refused.
std::optional<Greeting> greet_at_accept(HostState& host, Socket& socket, const AdmissionRules& rules);

/// Serves one client of broker.sock, holding its `greeting` until the
/// client is admitted or refused. Ends when the request loop ends or at the
/// first refusal. Races waits, so it runs on a strand of its own.
asio::awaitable<void> serve_broker_connection(Socket socket, std::shared_ptr<HostState> host, Greeting greeting,
                                              std::shared_ptr<const AdmissionRules> rules);

}  // namespace host
