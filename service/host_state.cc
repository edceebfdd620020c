#include "service/host_state.h"

#include <utility>

namespace host {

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
