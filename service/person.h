#pragma once
// A person as the service host keeps it: one entry of the host's map of
// people. It is cheap to copy: every shared part is reference-counted, so a
// copy reaches the same broker, connection limit, approval state, wake-up
// and keys.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "bridge/async/notify.h"
#include "bridge/async/permits.h"
#include "bridge/broker/broker.h"
#include "bridge/link/link_port.h"
#include "bridge/link/pairing_crypto.h"
#include "bridge/util/guarded.h"
#include "platform/clock.h"
#include "platform/random.h"
#include "service/approvals.h"
#include "service/person_questions.h"

namespace host {

/// Broker-socket connections one person may have open.
inline constexpr std::size_t kConnectionPermits = 96;

/// One person served by the host. Copies share every part.
struct Person {
  /// The person's identity as the caller's credentials give it; the map key.
  std::string sid;
  /// The person's folder.
  std::filesystem::path folder;
  /// This computer's serial with the person's link state (shared with the
  /// broker's link port).
  bridge::link::LinkHandle computer;
  /// The person's broker.
  std::shared_ptr<bridge::broker::Broker> broker;
  /// The person's broker-socket connections, one permit each for its life.
  bridge::async::Permits connections{kConnectionPermits};
  /// The person's approval state under its own lock.
  std::shared_ptr<bridge::Guarded<Approvals>> approvals;
  /// Given one wake to end the person's connected approval window.
  std::shared_ptr<bridge::async::Notify> wake;
  /// The person's broker keys (approval.key).
  std::shared_ptr<const bridge::pairing::ApprovalKeys> approval_keys;
  /// The monotonic clock and the random source of the approval code; tests
  /// put their own in place. Both outlive the person.
  const platform::Clock* steady = &platform::steady_clock();
  platform::RandomSource* random = &platform::system_random();
};

/// A person with fresh shared parts around `approvals`.
Person make_person(std::string sid, std::filesystem::path folder, bridge::link::LinkHandle computer,
                   std::shared_ptr<bridge::broker::Broker> broker, bridge::pairing::ApprovalKeys keys,
                   Approvals approvals);

/// Queues one of the person's own questions, taking the `Approvals` lock.
/// A question whose key is queued already is dropped. With `kMaxQuestions`
/// queued the question is dropped too, and a control app's ask is answered
/// no at once (not elsewhere). Otherwise it goes to the back and `give_up` is
/// cleared; when a window runs or is being started on the normal desktop, it
/// is given a wake so that it ends and the next one comes up on its own
/// desktop. Call without the `Approvals` lock held.
void enqueue_question(const Person& person, QueuedQuestion question);

}  // namespace host
