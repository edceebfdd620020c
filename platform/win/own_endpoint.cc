#include "platform/own_endpoint.h"

#include <optional>
#include <string>
#include <utility>

#include "platform/win/walled.h"

namespace platform::transport {

std::expected<own_endpoint::Listening, IoError> create_server(const asio::any_io_executor& executor,
                                                              std::string_view id,
                                                              const own_endpoint::Path&) {
  using namespace own_endpoint;
  // A pipe of a fresh name with this process's default security: no folder
  // holds it and nothing is left behind when the process goes.
  std::string name = "\\\\.\\pipe\\mirelot-" + std::string(id);
  // The first instance fails when a pipe of that name exists already.
  auto first = walled::create_pipe(executor, name, std::nullopt, true);
  if (!first) return std::unexpected(std::move(first.error()));
  local::Acceptor acceptor(std::move(*first), name, std::nullopt);
  return Listening{Path(std::move(name)), std::move(acceptor), EndpointTrace()};
}

}  // namespace platform::transport
