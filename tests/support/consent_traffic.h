#pragma once
// The consent messages a person posted to other computers, for tests.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bridge/async/queue.h"
#include "bridge/link/link.h"
#include "bridge/link/pairing.h"

namespace testing_support {

/// Every consent message on `link` so far with the serial text it went to,
/// in order; other frames (the pointer's return) are passed over.
inline std::vector<std::pair<std::string, bridge::pairing::BetweenBrokers>> consent_sent(
    bridge::async::QueueReceiver<bridge::link::LinkDown>& link) {
  std::vector<std::pair<std::string, bridge::pairing::BetweenBrokers>> out;
  while (auto down = link.try_receive()) {
    const auto* send = std::get_if<bridge::link::LinkDown::Send>(&down->value);
    if (send == nullptr) continue;
    EXPECT_EQ(send->kind, bridge::link::kConsentChannel);
    auto m = bridge::pairing::read_between_brokers(send->body);
    EXPECT_TRUE(m.has_value());
    if (m) out.emplace_back(send->to.text(), std::move(*m));
  }
  return out;
}

}  // namespace testing_support
