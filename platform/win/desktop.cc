/*
 * Opens the interactive window station and its default desktop, then either merges DaclEdit lists
 * into their access lists or reads those lists back as text entries. bind turns each edit's text
 * SID into a LocalFree-owned binary SID, which stays in a caller's vector while BoundEdit only
 * points at it. A WindowObjectHandle holds the opened object. The handle-level edit_window_dacl
 * merges the edits into the current list with SetEntriesInAclW and writes the result back.
 * edit_both binds every SID, opens both objects, then edits the station before the desktop.
 */
#include "platform/win/window_token.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>

#include "win.h"

// The window's access to WinSta0 and its Default desktop: entries of their
// access lists added and taken out by SID. The security calls here return
// their error code instead of setting the last error.
namespace platform::window {

namespace {

// SIDs made by ConvertStringSidToSidW are freed with LocalFree.
struct LocalDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};
using LocalSid = std::unique_ptr<void, LocalDeleter>;

Result<LocalSid> sid_from_text(std::string_view text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(win::widen(text).c_str(), &sid)) {
    return std::unexpected(win::last_error("read the SID " + std::string(text)));
  }
  return LocalSid(sid);
}

std::unexpected<IoError> security_error(DWORD code, std::string_view what) {
  return std::unexpected(io_error_from_win32(code, what));
}

// An edit whose SID is already in binary form.
struct BoundEdit {
  const DaclEdit* edit;
  PSID sid;
};

// current points into descriptor, so descriptor is freed only after SetEntriesInAclW has read it.
// changed is freed whether or not the write succeeded, and code keeps the first failure.
Result<void> edit_window_dacl(HANDLE object, const std::vector<BoundEdit>& edits) {
  PACL current = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD code = GetSecurityInfo(object, SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &current,
                               nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return security_error(code, "read a window object's access list");
  // The entries are value-initialized, so every field not set below is zero.
  std::vector<EXPLICIT_ACCESS_W> entries(edits.size());
  for (std::size_t i = 0; i < edits.size(); ++i) {
    EXPLICIT_ACCESS_W& entry = entries[i];
    entry.grfAccessPermissions = edits[i].edit->access;
    entry.grfAccessMode = edits[i].edit->mode == DaclEdit::Grant ? GRANT_ACCESS : REVOKE_ACCESS;
    entry.grfInheritance = NO_INHERITANCE;
    entry.Trustee.pMultipleTrustee = nullptr;
    entry.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
    // With TRUSTEE_IS_SID the name field carries the binary SID, which bind keeps alive.
    entry.Trustee.ptstrName = static_cast<LPWSTR>(edits[i].sid);
  }
  PACL changed = nullptr;
  code = SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), current, &changed);
  if (code == ERROR_SUCCESS) {
    code = SetSecurityInfo(object, SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, changed, nullptr);
  }
  if (changed != nullptr) LocalFree(changed);
  LocalFree(descriptor);
  if (code != ERROR_SUCCESS) return security_error(code, "change a window object's access list");
  return {};
}

// WinSta0 or its Default desktop, opened with `access`; closed when it goes.
class WindowObjectHandle {
 public:
  // A failed open leaves handle_ null with the reason in the last error, so callers check it right
  // after construction.
  WindowObjectHandle(WindowObject which, DWORD access) : which_(which) {
    handle_ = which == WindowObject::Station ? static_cast<HANDLE>(OpenWindowStationW(L"WinSta0", FALSE, access))
                                             : static_cast<HANDLE>(OpenDesktopW(L"Default", 0, FALSE, access));
  }
  ~WindowObjectHandle() {
    if (handle_ == nullptr) return;
    if (which_ == WindowObject::Station) {
      CloseWindowStation(static_cast<HWINSTA>(handle_));
    } else {
      CloseDesktop(static_cast<HDESK>(handle_));
    }
  }
  WindowObjectHandle(const WindowObjectHandle&) = delete;
  WindowObjectHandle& operator=(const WindowObjectHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  WindowObject which_;
  HANDLE handle_ = nullptr;
};

// `edits` with their SIDs in binary form, kept alive in `sids`.
Result<std::vector<BoundEdit>> bind(const std::vector<DaclEdit>& edits, std::vector<LocalSid>& sids) {
  std::vector<BoundEdit> bound;
  for (const auto& edit : edits) {
    auto sid = sid_from_text(edit.sid);
    if (!sid) return std::unexpected(sid.error());
    bound.push_back({&edit, sid->get()});
    sids.push_back(std::move(*sid));
  }
  return bound;
}

// Applies `station_edits` to WinSta0 and, once that worked, `desktop_edits`
// to its Default desktop.
Result<void> edit_both(const std::vector<DaclEdit>& station_edits, const std::vector<DaclEdit>& desktop_edits) {
  // Every SID is read before anything is opened.
  std::vector<LocalSid> sids;
  auto station_bound = bind(station_edits, sids);
  if (!station_bound) return std::unexpected(station_bound.error());
  auto desktop_bound = bind(desktop_edits, sids);
  if (!desktop_bound) return std::unexpected(desktop_bound.error());

  // Both are opened before either result is looked at.
  const WindowObjectHandle station(WindowObject::Station, READ_CONTROL | WRITE_DAC);
  // The station's error is taken before the desktop's open can overwrite the last error, and it
  // wins when both fail.
  DWORD error = station.get() == nullptr ? GetLastError() : ERROR_SUCCESS;
  const WindowObjectHandle desktop(WindowObject::Desktop, READ_CONTROL | WRITE_DAC);
  if (desktop.get() == nullptr && error == ERROR_SUCCESS) error = GetLastError();
  if (error != ERROR_SUCCESS) return security_error(error, "open WinSta0 and its Default desktop");
  // The station is edited first, and a failure on the desktop leaves the station's changes in
  // place.
  if (auto edited = edit_window_dacl(station.get(), *station_bound); !edited) return edited;
  return edit_window_dacl(desktop.get(), *desktop_bound);
}

}  // namespace

Result<void> grant_desktop(std::string_view logon_sid) {
  return edit_both(grant_station_edits(logon_sid), grant_desktop_edits(logon_sid));
}

Result<void> revoke_desktop(std::string_view logon_sid) {
  // Both objects get the same list, which revokes the logon SID's entries.
  return edit_both(revoke_edits(logon_sid), revoke_edits(logon_sid));
}

// Edits one object alone, without needing the other to open.
Result<void> edit_window_dacl(WindowObject which, const std::vector<DaclEdit>& edits) {
  std::vector<LocalSid> sids;
  auto bound = bind(edits, sids);
  if (!bound) return std::unexpected(bound.error());
  const WindowObjectHandle object(which, READ_CONTROL | WRITE_DAC);
  if (object.get() == nullptr) return std::unexpected(win::last_error("open a window object"));
  return edit_window_dacl(object.get(), *bound);
}

// The object is opened for READ_CONTROL only. A null list gives no entries, entries GetAce cannot
// read are skipped, and other entry types keep only their type.
Result<std::vector<AceEntry>> read_window_dacl(WindowObject which) {
  const WindowObjectHandle object(which, READ_CONTROL);
  if (object.get() == nullptr) return std::unexpected(win::last_error("open a window object"));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = GetSecurityInfo(object.get(), SE_WINDOW_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return security_error(code, "read a window object's access list");
  std::vector<AceEntry> entries;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    AceEntry entry;
    entry.type = header->AceType;
    // Allowed and denied entries share one layout: header, mask, SID.
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
      entry.access = allowed->Mask;
      LPWSTR text = nullptr;
      // SidStart is the first part of the SID inside the entry, and the cast only drops const for
      // the call. A failed conversion leaves sid as AceEntry sets it.
      if (ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &text)) {
        entry.sid = win::narrow(text);
        LocalFree(text);
      }
    }
    entries.push_back(std::move(entry));
  }
  // dacl points into descriptor, so descriptor is freed only after the loop.
  LocalFree(descriptor);
  return entries;
}

}  // namespace platform::window
