/*
 * Fixed Linux locations: the service's socket folder, both socket paths within a folder, and the
 * broker's account.
 */
#include "platform/endpoints.h"

namespace platform::endpoints {

Path service_folder() { return "/run/mirelot"; }

Path broker(const Path& folder) { return folder / "broker.sock"; }

Path consent(const Path& folder) { return folder / "consent.sock"; }

std::string broker_account() { return "mirelot"; }

}  // namespace platform::endpoints
