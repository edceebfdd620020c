#include "service/consent_connection.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "bridge/local/local.h"
#include "bridge/protocol/transport.h"
#include "platform/walled.h"
#include "service/admission.h"
#include "service/questions.h"
#include "service/window.h"
#include "service/window_lines.h"

namespace host {

std::uint32_t required_window_integrity(std::uint32_t client_integrity, std::uint32_t flags) {
  if ((flags & (1u << 8)) != 0) return std::min(client_integrity, kAssistiveIntegrity);
  return client_integrity;
}

bool window_caller_allowed(const platform::walled::ClientIdentity& caller, const WindowClient& client,
                           std::uint32_t flags) {
  return caller.sid == client.account_sid && caller.integrity >= required_window_integrity(client.integrity, flags);
}

namespace {

// Admits the window: its hello, its account and integrity, its nonce, its
// person and its login session. The person on success.
asio::awaitable<std::optional<Person>> admit_window(Socket& socket, HostState& host,
                                                    std::chrono::milliseconds hello_timeout) {
  auto line = co_await read_first_line_within(socket, hello_timeout);
  if (!line) co_return std::nullopt;
  auto hello = parse_consent_hello(*line);
  if (!hello) co_return std::nullopt;
  const WindowClient& client = host.window_client;
  auto caller =
      client.identify ? client.identify(socket) : platform::walled::client_identity(socket, client.login_records);
  if (!caller) co_return std::nullopt;
  if (!window_caller_allowed(*caller, client, client.policy_flags())) co_return std::nullopt;

  // From here on the nonce is spent, whatever follows.
  std::string sid;
  {
    std::lock_guard lock(host.launches_mutex);
    auto found = host.launches.find(hello->nonce);
    if (found == host.launches.end()) co_return std::nullopt;
    sid = std::move(found->second);
    host.launches.erase(found);
  }
  std::optional<Person> person;
  {
    auto people = co_await host.people.lock();
    if (auto found = people->find(sid); found != people->end()) person = found->second;
  }
  if (!person) co_return std::nullopt;
  const std::uint32_t session = platform::walled::window_session(socket, *caller, sid, client.login_records);
  auto approvals = person->approvals->lock();
  if (!approvals->session || *approvals->session != session) co_return std::nullopt;
  window_connected(*approvals, person->steady->now_ms());
  co_return person;
}

// Writes `reply` as one line and waits until the window has read it.
asio::awaitable<bool> write_reply(Socket& socket, const ConsentReply& reply) {
  std::string line = write_consent_reply(reply);
  line += '\n';
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(line),
                                            asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  auto read = co_await platform::local::wait_read_by_peer(socket);
  co_return read.has_value();
}

}  // namespace

asio::awaitable<void> serve_consent_connection(platform::local::Stream socket,
                                               std::shared_ptr<HostState> host,
                                               std::chrono::milliseconds hello_timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto admitted = co_await admit_window(socket, *host, hello_timeout);
  if (!admitted) co_return;
  const Person person = std::move(*admitted);

  bridge::transport::StreamSource<Socket> source(socket);
  bridge::transport::LineReader reader(source, kConnectionBuffer);
  std::optional<ShownQuestion> shown;
  bool problem = false;
  // Whether the window did something a live window does: handled a valid
  // request, or made way on a wake. Only then does its end start the launch
  // limit afresh: a window that dies at once must keep counting against it.
  bool worked = false;
  for (;;) {
    // A read that loses to the wake is dropped with the connection.
    // Named first: g++ 12 may destroy a temporary inside `co_await` twice.
    auto wake = person.wake->wait_ready();
    auto read = bridge::transport::read_line(reader, kConsentLineMax);
    auto step = co_await (std::move(wake) || std::move(read));
    if (step.index() == 0) {
      if (!person.wake->try_take()) continue;
      shown.reset();
      worked = true;
      break;
    }
    auto* got = std::get_if<bridge::transport::LineRead::Line>(&std::get<1>(step).outcome);
    if (got == nullptr) break;
    auto request = parse_consent_request(got->bytes);
    if (!request) break;
    worked = true;
    const ConsentReply reply = handle_consent_request(person, shown, problem, *request);
    if (!co_await write_reply(socket, reply)) break;
  }

  {
    auto approvals = person.approvals->lock();
    approvals->window = WindowState{};
    if (!shown && worked) approvals->launch_times.clear();
    if (problem) approvals->give_up = true;
  }
  ensure_window(*host, person);
}

}  // namespace host
