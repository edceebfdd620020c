/*
 * Enforces the per-account share of greeting places and builds the shared host state.
 * GreetingShares counts, under its own mutex, how many places each account holds; a Greeting ties
 * one place from the greeting permits to one such share and returns both in release, which its
 * destructor also calls. make_host_state wraps construction in a shared_ptr, since the state is
 * copied nowhere.
 */
#include "service/host_state.h"

#include <utility>

namespace host {

bool GreetingShares::try_take(const std::string& account) {
  std::lock_guard lock(mutex_);
  // An account seen for the first time gets a zero entry here; at 8 places the count stays 8 and
  // the call refuses.
  std::size_t& held = held_[account];
  if (held == kGreetingPermitsPerAccount) return false;
  ++held;
  return true;
}

void GreetingShares::give_back(const std::string& account) {
  std::lock_guard lock(mutex_);
  auto found = held_.find(account);
  if (found == held_.end()) return;
  // An entry reaching zero is erased, so only accounts holding places stay in the map; an unknown
  // account is ignored.
  if (--found->second == 0) held_.erase(found);
}

Greeting::Greeting(bridge::async::Permit place, std::shared_ptr<GreetingShares> shares, std::string account)
    : place_(std::move(place)), shares_(std::move(shares)), account_(std::move(account)) {}

void Greeting::release() {
  place_.release();
  // Exchanging with null makes a later release, or the destructor after an explicit release, skip
  // give_back, so a share is returned once.
  if (auto shares = std::exchange(shares_, nullptr)) shares->give_back(account_);
}

HostState::HostState(std::filesystem::path broker_folder_in, std::string service_sid_in,
                     std::string computer_name_in, WindowClient window_client_in)
    : broker_folder(std::move(broker_folder_in)),
      service_sid(std::move(service_sid_in)),
      computer_name(std::move(computer_name_in)),
      window_client(std::move(window_client_in)) {}

std::shared_ptr<HostState> make_host_state(std::filesystem::path broker_folder, std::string service_sid,
                                           std::string computer_name, WindowClient window_client) {
  return std::make_shared<HostState>(std::move(broker_folder), std::move(service_sid), std::move(computer_name),
                                     std::move(window_client));
}

}  // namespace host
