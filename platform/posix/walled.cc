#include "platform/posix/walled.h"
#include "platform/walled.h"
#include "platform/rules/walled.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "owned_fd.h"
#include "socket_peer.h"

namespace platform::walled {

namespace {

constexpr const char* kAccessList = "system.posix_acl_access";
constexpr const char* kDefaultList = "system.posix_acl_default";

std::unexpected<IoError> fail(std::string_view what, const Path& path, int err = errno) {
  return std::unexpected(io_error_from_errno(err, std::string(what) + " " + path.string()));
}

std::unexpected<IoError> fail(std::string_view what, int err = errno) {
  return std::unexpected(io_error_from_errno(err, what));
}

Result<struct ucred> peer_credentials(int handle) {
  struct ucred cred{};
  socklen_t size = sizeof cred;
  if (::getsockopt(handle, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return fail("read the peer's credentials");
  if (size != sizeof cred) return fail("read the peer's credentials", EINVAL);
  return cred;
}

// Whether the object open at `fd` carries the extended attribute `name`. A
// file system without extended attributes or access lists carries none.
Result<bool> has_list(int fd, const char* name, const Path& path) {
  if (::fgetxattr(fd, name, nullptr, 0) >= 0) return true;
  if (errno == ENODATA || errno == ENOTSUP) return false;
  return fail("read the access list of", path);
}

Result<void> remove_list(int fd, const char* name, const Path& path) {
  if (::fremovexattr(fd, name) == 0 || errno == ENODATA || errno == ENOTSUP) return {};
  return fail("remove the access list of", path);
}

// The getpwnam_r / getgrnam_r buffer: the size the system suggests, grown
// while the entry does not fit.
template <class Entry, class Lookup>
Result<Entry> look_up(std::string_view name, Lookup lookup, std::string_view what) {
  const std::string key(name);
  std::vector<char> buffer(4096);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    const int err = lookup(key.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0) return fail(std::string("look up the ") + std::string(what) + " " + key, err);
    if (found == nullptr) return std::unexpected(io_error(IoKind::NotFound, "no " + std::string(what) + " " + key));
    return entry;
  }
}

// The login manager's records, read from their folders.
LoginRecordReader file_reader(const LoginRecords& records) {
  return [&records](RecordKind kind, std::uint32_t id) -> std::optional<std::string> {
    const Path& dir = kind == RecordKind::Session ? records.sessions_dir : records.users_dir;
    auto text = fs::read_file(dir / std::to_string(id));
    if (!text) return std::nullopt;
    return std::move(*text);
  };
}

std::optional<std::string> read_cgroup(std::int32_t pid, const LoginRecords& records) {
  if (pid <= 0) return std::nullopt;
  auto text = fs::read_file(records.proc_dir / std::to_string(pid) / "cgroup");
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

Result<ClientIdentity> client_identity(local::Stream& stream, const LoginRecords& records) {
  auto cred = peer_credentials(stream.native_handle());
  if (!cred) return std::unexpected(cred.error());
  ClientIdentity id;
  id.sid = account_sid(Account{cred->uid, cred->gid});
  // Integrity levels, restricted tokens and app containers have no Linux
  // counterpart: `integrity`, `restricted` and `app_container` keep the
  // values that let the account rules decide alone.
  id.integrity = kNoIntegrityLevels;
  id.restricted = false;
  id.app_container = false;
  id.session = login_session(cred->pid, cred->uid, records);
  return id;
}

Result<std::optional<std::string>> account_at_accept(local::Stream& stream) {
  // The kernel records the credentials at connect(): they are there before
  // the client writes anything.
  auto cred = peer_credentials(stream.native_handle());
  if (!cred) return std::unexpected(cred.error());
  return account_sid(Account{cred->uid, cred->gid});
}

std::uint32_t session_scope_of(std::int32_t pid, std::uint32_t uid, const LoginRecords& records) {
  auto cgroup = read_cgroup(pid, records);
  return cgroup ? scope_session_from(*cgroup, uid, file_reader(records)) : 0;
}

std::uint32_t login_session(std::int32_t pid, std::uint32_t uid, const LoginRecords& records) {
  auto cgroup = read_cgroup(pid, records);
  return cgroup ? login_session_from(*cgroup, uid, file_reader(records)) : 0;
}

std::uint32_t peer_session_scope(local::Stream& stream, std::uint32_t uid, const LoginRecords& records) {
  auto cred = peer_credentials(stream.native_handle());
  return cred ? session_scope_of(cred->pid, uid, records) : 0;
}

std::uint32_t window_session(local::Stream& stream, const ClientIdentity&, std::string_view person_sid,
                             const LoginRecords& records) {
  // The window runs under an account of its own: its session is the person's
  // session scope that the launcher placed it in, checked for the person's
  // uid (the person's identifier is that uid in decimal).
  std::uint32_t uid = 0;
  const auto [end, ec] = std::from_chars(person_sid.data(), person_sid.data() + person_sid.size(), uid);
  if (ec != std::errc{} || end != person_sid.data() + person_sid.size()) return 0;
  return peer_session_scope(stream, uid, records);
}

Result<std::uint32_t> socket_peer_uid(int fd) {
  auto cred = peer_credentials(fd);
  if (!cred) return std::unexpected(cred.error());
  return cred->uid;
}

Result<std::uint32_t> peer_uid(local::Stream& stream) { return socket_peer_uid(stream.native_handle()); }

bool made_by_account(local::Stream& stream, std::string_view account) {
  auto expected = find_account(account);
  if (!expected) return false;
  auto peer = peer_uid(stream);
  return peer && *peer == expected->uid;
}

bool is_person(std::string_view sid, const PersonRule& rule) {
  std::uint32_t uid = 0;
  const char* end = sid.data() + sid.size();
  auto [ptr, ec] = std::from_chars(sid.data(), end, uid);
  return !sid.empty() && ec == std::errc() && ptr == end && account_sid(Account{uid, 0}) == sid &&
         is_person(uid, rule);
}

std::string account_sid(const Account& account) { return std::to_string(account.uid); }

PersonUids login_range(const Path& path) {
  auto text = fs::read_file(path);
  return text ? login_range_from_text(*text) : PersonUids{};
}

Result<Account> find_account(std::string_view name) {
  auto entry = look_up<struct passwd>(name, ::getpwnam_r, "account");
  if (!entry) return std::unexpected(entry.error());
  return Account{entry->pw_uid, entry->pw_gid};
}

Result<Account> find_account_by_uid(std::uint32_t uid) {
  auto entry = look_up<struct passwd>(std::to_string(uid), [uid](const char*, struct passwd* out, char* buffer,
                                                                  std::size_t size, struct passwd** found) {
    return ::getpwuid_r(uid, out, buffer, size, found);
  }, "account with uid");
  if (!entry) return std::unexpected(entry.error());
  return Account{entry->pw_uid, entry->pw_gid};
}

Result<std::uint32_t> find_group(std::string_view name) {
  auto entry = look_up<struct group>(name, ::getgrnam_r, "group");
  if (!entry) return std::unexpected(entry.error());
  return entry->gr_gid;
}

Result<Privileges> own_privileges() {
  Privileges p;
  uid_t real = 0, effective = 0, saved = 0;
  if (::getresuid(&real, &effective, &saved) != 0) return fail("read the process's uids");
  p.real_uid = real;
  p.effective_uid = effective;
  p.saved_uid = saved;

  // Version 3 of the interface: two 32-bit words per set.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return fail("read the process's capabilities");
  auto join = [](std::uint32_t low, std::uint32_t high) { return std::uint64_t{high} << 32 | low; };
  p.effective_caps = join(data[0].effective, data[1].effective);
  p.permitted_caps = join(data[0].permitted, data[1].permitted);
  p.inheritable_caps = join(data[0].inheritable, data[1].inheritable);
  return p;
}

Result<bool> is_closed(const Path& path, std::uint32_t allowed_uid, bool require_protected) {
  // Opened without following a symbolic link, and without blocking on a
  // FIFO that someone put in the folder's place.
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ELOOP) return false;  // a symbolic link, whatever it points at
    return fail("open", path);
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail("stat", path);
  if (st.st_uid != 0 && st.st_uid != allowed_uid) return false;
  if ((st.st_mode & 077) != 0) return false;
  auto access = has_list(fd.get(), kAccessList, path);
  if (!access) return std::unexpected(access.error());
  if (*access) return false;
  if (!require_protected) return true;
  auto inherited = has_list(fd.get(), kDefaultList, path);
  if (!inherited) return std::unexpected(inherited.error());
  return !*inherited;
}

Result<void> create_closed_dir(const Path& path, std::optional<std::uint32_t> owner) {
  if (::mkdir(path.c_str(), 0700) != 0) return fail("create folder", path);
  auto finish = [&]() -> Result<void> {
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return fail("open", path);
    // A default list on the parent is copied onto a new folder; the mode
    // first narrows the copied list's mask, then both lists go.
    if (::fchmod(fd.get(), 0700) != 0) return fail("change the mode of", path);
    if (auto r = remove_list(fd.get(), kAccessList, path); !r) return r;
    if (auto r = remove_list(fd.get(), kDefaultList, path); !r) return r;
    if (owner && ::fchown(fd.get(), *owner, static_cast<gid_t>(-1)) != 0) return fail("change the owner of", path);
    return {};
  };
  auto done = finish();
  if (!done) ::rmdir(path.c_str());
  return done;
}

}  // namespace platform::walled
