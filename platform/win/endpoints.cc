/*
 * Names the broker and consent endpoints as entries under the local named-pipe folder and gives
 * the broker's service account SID as text.
 */
#include "platform/endpoints.h"

namespace platform::endpoints {

Path service_folder() { return "\\\\.\\pipe\\"; }

Path broker(const Path& folder) { return folder / "mirelot-broker"; }

Path consent(const Path& folder) { return folder / "mirelot-consent"; }

// The per-service SID of "MirelotBroker".
std::string broker_account() { return "S-1-5-80-4052287146-3033079126-3585959872-495165128-3931917779"; }

}  // namespace platform::endpoints
