#pragma once
// The service run's Linux half: the accounts it runs as and serves, the run
// folder of its sockets, the launcher's socket and the login records.

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/endpoints.h"
#include "platform/walled.h"
#include "service/run_system.h"

namespace host {

/// Where the service finds its sockets, accounts and callers' sessions on
/// Linux. The defaults are the installed system's.
struct SystemSetup {
  /// Where broker.sock and consent.sock lie.
  std::filesystem::path run_dir = platform::endpoints::service_folder();
  /// The launcher's socket folder, which only root can write.
  std::filesystem::path launcher_dir = "/run/mirelot-launcher";
  /// The account the broker runs as.
  std::string broker_account = platform::endpoints::broker_account();
  /// The account the approval window's connection must come from.
  std::string window_account = "mirelot-consent";
  /// Where the login range of people is read.
  std::filesystem::path login_defs = "/etc/login.defs";
  /// Where callers' login sessions are read.
  platform::walled::LoginRecords login_records;
  /// The account the launcher runs as.
  std::uint32_t launcher_uid = 0;

  std::filesystem::path broker_socket() const { return platform::endpoints::broker(run_dir); }
  std::filesystem::path consent_socket() const { return platform::endpoints::consent(run_dir); }
  std::filesystem::path launcher_socket() const { return launcher_dir / "launcher.sock"; }
};

}  // namespace host
