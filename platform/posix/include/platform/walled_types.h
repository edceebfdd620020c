#pragma once
// What the caller rules of platform/walled.h are given on Linux: who counts
// as a person (a uid in the login range, none of the service's own
// accounts) and where a caller's login session is read.

#include <filesystem>

#include "platform/rules/walled.h"

namespace platform::walled {

/// Who counts as a person: the uids of `PersonUids`.
using PersonRule = PersonUids;

/// Where the kernel and the login manager keep what tells a process's login
/// session: the process table (`<proc_dir>/<pid>/cgroup`), one record per
/// login session (`<sessions_dir>/<n>`) and one per user
/// (`<users_dir>/<uid>`), each record lines of NAME=value. The defaults are
/// the system's; tests put stand-in records in a temporary folder.
struct LoginRecords {
  std::filesystem::path proc_dir = "/proc";
  std::filesystem::path sessions_dir = "/run/systemd/sessions";
  std::filesystem::path users_dir = "/run/systemd/users";
};

}  // namespace platform::walled
