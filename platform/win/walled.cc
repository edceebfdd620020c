// Caller identity and object security on Windows: tokens read into plain
// data, SIDs and security descriptors as text, pipe instances and folders
// made with a security descriptor, and the closed-object test.

#include "platform/rules/walled.h"
#include "platform/walled.h"

#include <sddl.h>
#include <aclapi.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "platform/win/walled.h"
#include "win.h"

namespace platform::walled {

namespace {

using win::OwnedHandle;

// Frees what the system allocated with LocalAlloc when it goes.
struct LocalFreeDeleter {
  void operator()(void* p) const { LocalFree(p); }
};
// LocalPtr<void> holds security descriptors and LocalPtr<wchar_t> holds the text of SIDs and
// descriptors. Each is freed on every return path, error returns included.
template <class T>
using LocalPtr = std::unique_ptr<T, LocalFreeDeleter>;

// Reads GetLastError at once, so it must come straight after the failing call, before another API
// call can replace the code.
std::unexpected<IoError> last_error(std::string_view what) { return std::unexpected(win::last_error(what)); }

// For a code already in hand: one from a call that returns its error, such as GetSecurityInfo, or
// one saved before other calls.
std::unexpected<IoError> error_code(DWORD code, std::string_view what) {
  return std::unexpected(io_error_from_win32(code, what));
}

// The security descriptor that `sddl` describes.
Result<LocalPtr<void>> descriptor_from_sddl(std::string_view sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(win::widen(sddl).c_str(), SDDL_REVISION_1, &descriptor,
                                                            nullptr)) {
    return last_error("read the security descriptor \"" + std::string(sddl) + "\"");
  }
  return LocalPtr<void>(descriptor);
}

Result<OwnedHandle> open_process_token() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return last_error("open this process's token");
  return OwnedHandle(token);
}

Result<std::string> token_user_sid(const TokenBuffer& user) {
  // The size is checked before the buffer is read as a TOKEN_USER, whose SID lies in that same
  // buffer.
  if (user.size() < sizeof(TOKEN_USER)) return std::unexpected(io_error(IoKind::InvalidData, "a token user too short"));
  return sid_to_string(user.as<TOKEN_USER>().User.Sid);
}

// The 32-bit value a token gives for `kind` (a session id, a flag).
Result<DWORD> token_dword(const TokenSource& token, TOKEN_INFORMATION_CLASS kind, std::string_view what) {
  auto buffer = token.information(kind);
  if (!buffer) return std::unexpected(std::move(buffer.error()));
  // Session ids and the app-container flag are each one DWORD, so a shorter answer is refused as
  // invalid data rather than read past.
  if (buffer->size() < sizeof(DWORD)) {
    return std::unexpected(io_error(IoKind::InvalidData, "the token's " + std::string(what) + " is too short"));
  }
  return buffer->as<DWORD>();
}

}  // namespace

Result<TokenBuffer> token_information(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD needed = 0;
  // The first call has no buffer and only reports the size needed. Its failure is expected, and a
  // needed of zero means the query itself failed.
  GetTokenInformation(token, kind, nullptr, 0, &needed);
  if (needed == 0) return last_error("read the token's information");
  TokenBuffer buffer(needed);
  // Whatever makes the filling call fail is returned as an error, not retried; this includes a
  // size that grew in the meantime.
  if (!GetTokenInformation(token, kind, buffer.data(), needed, &needed)) {
    return last_error("read the token's information");
  }
  return buffer;
}

Result<std::string> sid_to_string(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return last_error("write a SID as text");
  LocalPtr<wchar_t> owned(text);
  return win::narrow(text);
}

TokenSource token_source(HANDLE token) {
  // The handle is captured, not owned, so it must stay open for as long as the TokenSource is
  // used.
  return TokenSource{[token](TOKEN_INFORMATION_CLASS kind) { return token_information(token, kind); },
                     [token] { return IsTokenRestricted(token) != 0; }};
}

Result<ClientIdentity> identity_of_token(const TokenSource& token) {
  // Fields are filled in turn from the user, the integrity label, the session, the restricted test
  // and the app-container flag. The first failure is returned, and the partly built identity is
  // dropped.
  ClientIdentity id;
  auto user = token.information(TokenUser);
  if (!user) return std::unexpected(std::move(user.error()));
  auto sid = token_user_sid(*user);
  if (!sid) return std::unexpected(std::move(sid.error()));
  id.sid = std::move(*sid);

  auto label = token.information(TokenIntegrityLevel);
  if (!label) return std::unexpected(std::move(label.error()));
  // A buffer too small for the label struct counts as no SID.
  PSID label_sid = label->size() >= sizeof(TOKEN_MANDATORY_LABEL) ? label->as<TOKEN_MANDATORY_LABEL>().Label.Sid
                                                                   : nullptr;
  if (label_sid == nullptr || !IsValidSid(label_sid) || *GetSidSubAuthorityCount(label_sid) == 0) {
    return std::unexpected(io_error(IoKind::InvalidData, "the token's integrity label is no usable SID"));
  }
  // The integrity level is the label SID's last subauthority, which is 8192 for S-1-16-8192. The
  // zero-count check keeps count minus one from wrapping.
  id.integrity = *GetSidSubAuthority(label_sid, *GetSidSubAuthorityCount(label_sid) - 1u);

  auto session = token_dword(token, TokenSessionId, "session");
  if (!session) return std::unexpected(std::move(session.error()));
  id.session = *session;
  id.restricted = token.restricted();
  auto app_container = token_dword(token, TokenIsAppContainer, "app container flag");
  if (!app_container) return std::unexpected(std::move(app_container.error()));
  id.app_container = *app_container != 0;
  return id;
}

Result<std::vector<std::string>> privilege_names(const TOKEN_PRIVILEGES& privileges) {
  std::vector<std::string> names;
  names.reserve(privileges.PrivilegeCount);
  // Each LUID's name is looked up on the local system. A name longer than the 128-unit buffer
  // fails the lookup, and with it the whole list.
  for (DWORD i = 0; i < privileges.PrivilegeCount; ++i) {
    LUID luid = privileges.Privileges[i].Luid;
    wchar_t name[128];
    DWORD length = 128;
    if (!LookupPrivilegeNameW(nullptr, &luid, name, &length)) return last_error("look up a privilege's name");
    // On success, length holds the name's length without the terminator, so the view takes the
    // name alone.
    names.push_back(win::narrow(std::wstring_view(name, length)));
  }
  return names;
}

Result<std::string> process_user_sid() {
  auto token = open_process_token();
  if (!token) return std::unexpected(std::move(token.error()));
  auto user = token_information(token->get(), TokenUser);
  if (!user) return std::unexpected(std::move(user.error()));
  return token_user_sid(*user);
}

Result<std::vector<std::string>> token_privileges() {
  auto token = open_process_token();
  if (!token) return std::unexpected(std::move(token.error()));
  auto privileges = token_information(token->get(), TokenPrivileges);
  if (!privileges) return std::unexpected(std::move(privileges.error()));
  return privilege_names(privileges->as<TOKEN_PRIVILEGES>());
}

Result<ClientIdentity> pipe_client_identity(local::Stream& pipe) {
  // Impersonate, open the thread's token and return to ourselves back to
  // back: nothing else may run on this thread while it acts as the client.
  if (!ImpersonateNamedPipeClient(pipe.native_handle())) return last_error("impersonate the pipe's client");
  // With OpenAsSelf TRUE, the token is opened under the process's own security rather than the
  // client's.
  HANDLE token = nullptr;
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  // The error is saved before RevertToSelf, which could replace the thread's last error.
  const DWORD open_error = opened ? ERROR_SUCCESS : GetLastError();
  // A thread that cannot stop acting as the client must not run on, so the process ends.
  if (!RevertToSelf()) std::abort();
  if (!opened) return error_code(open_error, "open the pipe client's token");
  // The token is owned only after the revert, and it stays open until identity_of_token has read
  // everything through the TokenSource.
  OwnedHandle owned(token);
  return identity_of_token(token_source(token));
}

Result<ClientIdentity> client_identity(local::Stream& stream, const LoginRecords&) {
  // The session comes from the token: there are no login records to read.
  return pipe_client_identity(stream);
}

Result<std::optional<std::string>> account_at_accept(local::Stream&) {
  // A pipe's client can be impersonated only once it has written: its
  // account is not known at accept.
  return std::optional<std::string>();
}

std::uint32_t window_session(local::Stream&, const ClientIdentity& caller, std::string_view, const LoginRecords&) {
  // The token's session: the launcher starts the window in the person's.
  return caller.session;
}

bool is_person(std::string_view sid, const PersonRule&) { return person_sid(sid); }

Result<std::string> pipe_owner_sid(local::Stream& pipe) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD result = GetSecurityInfo(pipe.native_handle(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                       nullptr, nullptr, nullptr, &descriptor);
  if (result != ERROR_SUCCESS) return error_code(result, "read the pipe's owner");
  LocalPtr<void> owned(descriptor);
  // owner points into the descriptor, so the text is made while owned still holds it.
  return sid_to_string(owner);
}

bool made_by_account(local::Stream& stream, std::string_view account) {
  auto owner = pipe_owner_sid(stream);
  // Any failure to read the owner counts as not made by that account, and the SID texts must match
  // exactly.
  return owner && *owner == account;
}

Result<local::Stream> create_pipe(const asio::any_io_executor& executor, std::string_view name,
                                  std::optional<std::string_view> sddl, bool first_instance) {
  LocalPtr<void> descriptor;
  if (sddl) {
    auto made = descriptor_from_sddl(*sddl);
    if (!made) return std::unexpected(std::move(made.error()));
    descriptor = std::move(*made);
  }
  // Without sddl, the pipe takes the default security and these attributes are not passed. With
  // sddl, descriptor stays alive until CreateNamedPipeW returns.
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.get(), FALSE};
  // With FILE_FLAG_FIRST_PIPE_INSTANCE, the creation fails if a pipe of that name exists already,
  // so a first instance never joins one made elsewhere.
  const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first_instance ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  const DWORD pipe_mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
  OwnedHandle pipe(CreateNamedPipeW(win::widen(name).c_str(), open_mode, pipe_mode, PIPE_UNLIMITED_INSTANCES, 65536,
                                    65536, 0, sddl ? &attributes : nullptr));
  if (!pipe.valid()) return last_error("create the pipe " + std::string(name));
  local::Stream stream(executor);
  std::error_code ec;
  // Until assign succeeds, pipe closes the handle on failure. After that, release leaves the
  // handle to the stream alone.
  stream.assign(pipe.get(), ec);
  if (ec) return error_code(static_cast<DWORD>(ec.value()), "register the pipe " + std::string(name));
  pipe.release();
  return stream;
}

Result<void> create_dir_with_sddl(const Path& path, std::string_view sddl) {
  auto descriptor = descriptor_from_sddl(sddl);
  if (!descriptor) return std::unexpected(std::move(descriptor.error()));
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor->get(), FALSE};
  // CreateDirectoryW also fails on an existing path, so a folder already there is never taken as
  // this one.
  if (!CreateDirectoryW(path.c_str(), &attributes)) return win::fail("create folder", path);
  return {};
}

Result<ObjectSecurity> object_security(const Path& path) {
  // The attributes of what is at the path: a reparse point is not followed.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win::fail("read the attributes of", path);
  // For a reparse point the security is not read; only the flag goes back, with empty text.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return ObjectSecurity{true, {}};

  // Only the owner and the DACL are read and written as SDDL text, which the rules' is_closed then
  // judges.
  constexpr SECURITY_INFORMATION parts = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, parts, nullptr, nullptr, nullptr, nullptr,
                                           &descriptor);
  if (read != ERROR_SUCCESS) return error_code(read, "read the security of " + win::path_text(path));
  LocalPtr<void> owned(descriptor);
  LPWSTR text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, parts, &text, nullptr)) {
    return win::fail("write the security of", path);
  }
  LocalPtr<wchar_t> owned_text(text);
  return ObjectSecurity{false, win::narrow(text)};
}

Result<bool> is_closed(const Path& path, std::string_view allowed_sid, bool require_protected) {
  auto security = object_security(path);
  if (!security) return std::unexpected(std::move(security.error()));
  return is_closed(*security, allowed_sid, require_protected);
}

}  // namespace platform::walled
