#pragma once
// Where the broker service's two endpoints are and which account makes them.
// Each name is written once for each system; the service, its clients and
// the tests take them from here.
//
// An endpoint is named by a path. On Linux it is a Unix socket in the run
// folder; on Windows a named pipe, whose "folder" is the pipe namespace
// ("\\.\pipe\").

#include <filesystem>
#include <string>

namespace platform::endpoints {

using Path = std::filesystem::path;

/// The folder of the service's endpoints: /run/mirelot on Linux, the pipe
/// namespace on Windows.
Path service_folder();

/// The broker service's endpoint in `folder`, where every person's clients
/// connect: broker.sock on Linux, the pipe "mirelot-broker" on Windows.
Path broker(const Path& folder = service_folder());

/// The approval window's endpoint in `folder`: consent.sock on Linux, the
/// pipe "mirelot-consent" on Windows.
Path consent(const Path& folder = service_folder());

/// The account the broker service runs as, in the form an endpoint's maker
/// is checked against: on Linux the account's name ("mirelot"); on Windows
/// the service's own SID, which the system derives from the service's name.
std::string broker_account();

}  // namespace platform::endpoints
