/*
 * The launcher's privileges are enabled on the process token before anything else, and each
 * failure they cause surfaces later as the failure of a later call. Each token is wrapped in
 * win::OwnedHandle as soon as it is made, so an early return closes every token made so far. The
 * last step copies the primary token's logon SID into its default access list. That SID goes back
 * to the caller together with the token.
 */
#include "platform/win/window_token.h"

// <windows.h> (through win.h) goes before <sddl.h>, which needs its types.
#include "win.h"

#include <sddl.h>

#include <vector>

// The approval window's token: a fresh LocalService logon, restricted,
// moved into the person's session, labelled, and given a default access
// list of its own. Every failure carries the code of the call that failed.
namespace platform::window {

namespace {

// Reads GetLastError through win::last_error, so it must be called right after the failing call
// and before any other system call.
std::unexpected<IoError> failed(std::string_view what) { return std::unexpected(win::last_error(what)); }

Result<void> set_token_dword(HANDLE token, TOKEN_INFORMATION_CLASS what, DWORD value, std::string_view context) {
  // The value is passed as the address of a local DWORD and its size.
  if (!SetTokenInformation(token, what, &value, sizeof value)) return failed(context);
  return {};
}

Result<void> set_integrity(HANDLE token, std::uint32_t flags) {
  // The flags choose the label: medium-plus when window_integrity gives kMediumPlusIntegrity, the
  // system label for anything else.
  const WELL_KNOWN_SID_TYPE label =
      window_integrity(flags) == kMediumPlusIntegrity ? WinMediumPlusLabelSid : WinSystemLabelSid;
  alignas(8) BYTE sid[128] = {};
  DWORD size = sizeof sid;
  // CreateWellKnownSid writes into the stack buffer and sets size to the SID's length.
  if (!CreateWellKnownSid(label, nullptr, sid, &size)) return failed("make the window's integrity label");
  TOKEN_MANDATORY_LABEL mandatory{};
  mandatory.Label.Sid = sid;
  mandatory.Label.Attributes = SE_GROUP_INTEGRITY;
  // The length counts the record plus the SID it points to.
  if (!SetTokenInformation(token, TokenIntegrityLevel, &mandatory, GetLengthSid(sid) + sizeof mandatory)) {
    return failed("set the window's integrity level");
  }
  return {};
}

// The first logon SID of `token` as text.
Result<std::string> logon_sid_of(HANDLE token) {
  DWORD size = 0;
  (void)GetTokenInformation(token, TokenLogonSid, nullptr, 0, &size);
  // The first call only asks for the size, and its failure is expected. A size still 0 means the
  // question itself failed.
  if (size == 0) return failed("read the size of the window's logon SID");
  // Rounded up to whole 8-byte words, so the groups record is aligned.
  std::vector<std::uint64_t> buffer((size + 7) / 8, 0);
  if (!GetTokenInformation(token, TokenLogonSid, buffer.data(), static_cast<DWORD>(buffer.size() * 8), &size)) {
    return failed("read the window's logon SID");
  }
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  // A groups record with no group is refused as NotFound rather than read past its end.
  if (groups->GroupCount == 0) return std::unexpected(io_error(IoKind::NotFound, "the window's logon has no logon SID"));
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(groups->Groups[0].Sid, &text)) return failed("write the window's logon SID");
  // narrow copies the text before LocalFree returns the system's buffer.
  std::string sid = win::narrow(text);
  LocalFree(text);
  return sid;
}

// The failure is kept in result rather than returned at once, so the descriptor is freed on every
// path.
Result<void> set_window_token_dacl(HANDLE token, std::string_view logon_sid) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(win::widen(token_default_dacl(logon_sid)).c_str(),
                                                            SDDL_REVISION_1, &descriptor, nullptr)) {
    return failed("make the window's default access list");
  }
  Result<void> result;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  TOKEN_DEFAULT_DACL value{};
  if (!GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) {
    result = failed("read the window's default access list");
  } else {
    // dacl points inside descriptor, so LocalFree waits until SetTokenInformation has been called.
    value.DefaultDacl = dacl;
    if (!SetTokenInformation(token, TokenDefaultDacl, &value, sizeof value)) {
      result = failed("set the window's default access list");
    }
  }
  LocalFree(descriptor);
  return result;
}

}  // namespace

// Best effort: a failure to open the token, look the name up or adjust it is dropped silently.
void enable_privilege(std::string_view name) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (LookupPrivilegeValueW(nullptr, win::widen(name).c_str(), &privileges.Privileges[0].Luid)) {
    (void)AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  }
  CloseHandle(token);
}

void enable_launcher_privileges() {
  for (const char* name : {"SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege", "SeIncreaseQuotaPrivilege"}) {
    enable_privilege(name);
  }
}

// The logon, restriction, primary token, session and integrity label must all succeed. Only UI
// access may fail.
Result<WindowToken> make_window_token(std::uint32_t session, std::uint32_t flags) {
  enable_launcher_privileges();
  HANDLE raw = nullptr;
  // LogonUserW is given no password for LocalService, logged on as a service.
  if (!LogonUserW(L"LocalService", L"NT AUTHORITY", nullptr, LOGON32_LOGON_SERVICE, LOGON32_PROVIDER_DEFAULT, &raw)) {
    return failed("log LocalService on");
  }
  const win::OwnedHandle logon(raw);
  if (!CreateRestrictedToken(logon.get(), DISABLE_MAX_PRIVILEGE, 0, nullptr, 0, nullptr, 0, nullptr, &raw)) {
    return failed("restrict the window's token");
  }
  const win::OwnedHandle restricted(raw);
  // The copy is a primary token with full access, so the SetTokenInformation calls below may write
  // it.
  if (!DuplicateTokenEx(restricted.get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation, TokenPrimary, &raw)) {
    return failed("make the window's primary token");
  }
  win::OwnedHandle primary(raw);
  if (auto set = set_token_dword(primary.get(), TokenSessionId, session, "move the window's token into the session");
      !set) {
    return std::unexpected(set.error());
  }
  if (auto set = set_integrity(primary.get(), flags); !set) return std::unexpected(set.error());
  // Without UI access the window still comes up; it only cannot reach
  // windows of higher integrity.
  (void)set_token_dword(primary.get(), TokenUIAccess, 1, "allow the window UI access");
  auto sid = logon_sid_of(primary.get());
  if (!sid) return std::unexpected(sid.error());
  if (auto set = set_window_token_dacl(primary.get(), *sid); !set) return std::unexpected(set.error());
  // release hands the handle to the returned OwnedHandle, so primary does not close it when it
  // goes.
  return WindowToken{std::move(*sid), OwnedHandle(primary.release())};
}

}  // namespace platform::window
