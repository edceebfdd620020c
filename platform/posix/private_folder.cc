#include "platform/private_folder.h"

#include "owned_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace platform::private_folder {

namespace {

constexpr const char* kAccessList = "system.posix_acl_access";
constexpr const char* kDefaultList = "system.posix_acl_default";

std::unexpected<IoError> fail(std::string_view what, const std::filesystem::path& dir, int err = errno) {
  return std::unexpected(io_error_from_errno(err, std::string(what) + " " + dir.string()));
}

// The folder itself, opened without following a symbolic link.
OwnedFd open_folder(const std::filesystem::path& dir) {
  return OwnedFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whether the folder carries the extended attribute `name`. A file system
// without extended attributes or access lists carries none.
std::expected<bool, IoError> has_list(int fd, const char* name, const std::filesystem::path& dir) {
  if (::fgetxattr(fd, name, nullptr, 0) >= 0) return true;
  if (errno == ENODATA || errno == ENOTSUP) return false;
  return fail("read the access list of", dir);
}

std::expected<void, IoError> remove_list(int fd, const char* name, const std::filesystem::path& dir) {
  if (::fremovexattr(fd, name) == 0 || errno == ENODATA || errno == ENOTSUP) return {};
  return fail("remove the access list of", dir);
}

}  // namespace

std::expected<Check, IoError> check(const std::filesystem::path& dir) {
  OwnedFd folder = open_folder(dir);
  if (folder.get() < 0) return fail("open", dir);
  struct stat st{};
  if (::fstat(folder.get(), &st) != 0) return fail("stat", dir);
  auto access = has_list(folder.get(), kAccessList, dir);
  if (!access) return std::unexpected(access.error());
  auto inherited = has_list(folder.get(), kDefaultList, dir);
  if (!inherited) return std::unexpected(inherited.error());

  const unsigned mode = st.st_mode & 07777;
  Check result;
  result.is_private = mode == 0700 && st.st_uid == ::geteuid() && !*access && !*inherited;
  char text[64];
  std::snprintf(text, sizeof text, "mode %04o, owner uid %u", mode, static_cast<unsigned>(st.st_uid));
  result.description = text;
  if (*access) result.description += ", an extended access list";
  if (*inherited) result.description += ", a default access list";
  return result;
}

std::expected<void, IoError> make_private(const std::filesystem::path& dir) {
  OwnedFd folder = open_folder(dir);
  if (folder.get() < 0) return fail("open", dir);
  // The mode first: with an access list present, it also narrows the list's
  // mask, so nobody else keeps access while the lists are being removed.
  if (::fchmod(folder.get(), 0700) != 0) return fail("change the mode of", dir);
  if (auto r = remove_list(folder.get(), kAccessList, dir); !r) return r;
  return remove_list(folder.get(), kDefaultList, dir);
}

Privacy system_privacy() {
  return Privacy{[](const std::filesystem::path& dir) { return check(dir); },
                 [](const std::filesystem::path& dir) { return make_private(dir); }};
}

}  // namespace platform::private_folder
