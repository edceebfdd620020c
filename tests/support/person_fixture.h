#pragma once
// A person as the service host keeps one, for tests: the broker of
// `BrokerFixture` (real folder, manual wall clock, counting random source,
// real link port), real approval keys, an approval state loaded from the
// folder, and a manual monotonic clock for the approval code.
//
//   PersonFixture f;
//   auto link = f.attach_link();        // what the person posts to other computers
//   host::enqueue_question(f.person, host::auto_question("a"));
//   EXPECT_EQ(f.approvals()->questions.size(), 1u);

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "bridge/async/queue.h"
#include "bridge/link/link.h"
#include "bridge/link/pairing.h"
#include "platform/clock.h"
#include "service/person.h"
#include "support/broker_fixture.h"

namespace testing_support {

class PersonFixture : public BrokerFixture {
 public:
  /// The monotonic clock starts at one hour, so instants an hour back exist.
  static constexpr std::uint64_t kSteadyStartMs = 3'600'000;

  PersonFixture() : steady(kSteadyStartMs) {
    auto keys = bridge::pairing::new_approval_keys();
    EXPECT_TRUE(keys.has_value());
    person.emplace(host::make_person("1000", folder(), *link, broker, std::move(*keys),
                                     host::load_approvals(folder())));
    person->steady = &steady;
    person->random = &random;
  }

  /// The person's approval state, locked until the guard goes.
  auto approvals() { return person->approvals->lock(); }

  /// Attaches a link helper; what the person posts arrives on the receiver.
  bridge::async::QueueReceiver<bridge::link::LinkDown> attach_link() { return link->attach(); }

  /// Everything posted on `receiver` so far.
  static std::vector<bridge::link::LinkDown> posted(bridge::async::QueueReceiver<bridge::link::LinkDown>& receiver) {
    std::vector<bridge::link::LinkDown> out;
    while (auto down = receiver.try_receive()) out.push_back(std::move(*down));
    return out;
  }

  platform::ManualClock steady;
  std::optional<host::Person> person;
};

}  // namespace testing_support
