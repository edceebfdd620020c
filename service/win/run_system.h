#pragma once
// The service run's Windows half: what it reads of the system to check
// itself, its folders and its callers, each through one thin call.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/local_stream.h"
#include "platform/walled.h"
#include "platform/rules/walled.h"
#include "platform/win/walled.h"
#include "service/run_system.h"

namespace host {

/// What the Windows service reads of the system. An empty function reads
/// the system (`walled::process_user_sid`, `walled::token_privileges`,
/// `walled::object_security`, `walled::pipe_client_identity`); only test
/// programs of the whole service put fed data here, where an emulator cannot
/// give what Windows would (a service SID, a privilege list, a folder's
/// security, the approval window's account and integrity).
struct SystemSetup {
  using Socket = platform::local::Stream;
  template <class T>
  using Result = platform::walled::Result<T>;
  std::function<Result<std::string>()> own_sid;
  std::function<Result<std::vector<std::string>>()> own_privileges;
  std::function<Result<platform::walled::ObjectSecurity>(const std::filesystem::path&)> folder_security;
  /// The caller of a broker-pipe connection.
  std::function<Result<platform::walled::ClientIdentity>(Socket&)> person_identity;
  /// The caller of a consent-pipe connection.
  std::function<Result<platform::walled::ClientIdentity>(Socket&)> window_identity;
};

}  // namespace host
