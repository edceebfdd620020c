#pragma once
// The approval traffic with the brokers of the person's other computers, as
// the rest of the host calls it: consent messages received, the asks kept in
// step with what waits here, and asks withdrawn once they are no longer
// needed.
//
// The consent messages are handled in consent_from_peers.h and the asks in
// remote_asks.h; these are the entries the host's event task calls.

#include <string>

namespace host {

struct Person;

/// A consent message from the broker of the computer `from` (its serial
/// text), `body` the message's JSON text, `over_internet` the flag of the
/// frame that carried it. Called by the person's event task, one message at
/// a time.
void handle_between_brokers(const Person& person, const std::string& from, const std::string& body,
                            bool over_internet);

/// Keeps the asks to other computers in step with the messages and
/// questions that wait here. Called by the event task on every tick, on
/// `needs_approval` and after the event stream fell behind.
void sync_remote_approvals(const Person& person);

/// Withdraws the asks sent to other computers about `id` (a message id or a
/// question key): it no longer waits here.
void withdraw_questions(const Person& person, const std::string& id);

}  // namespace host
