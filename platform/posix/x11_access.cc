/*
 * Connects to an X server with a cookie taken from a chosen authority file, and adds, removes or
 * lists entries in the server's host access list. `add_local_user` and `remove_local_user` both go
 * through `change`, which, like `list_entries`, opens its own connection through `connect`; the
 * connection is closed by its deleter when the call returns. Entries are written in the
 * server-interpreted form "localuser", a NUL byte, then the user name.
 */
#include "platform/posix/x11_access.h"

#include <X11/Xauth.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace platform::x11_access {

namespace {

// Only authority entries whose name is exactly this are taken as cookies; entries of other kinds
// are skipped.
constexpr std::string_view kCookieName = "MIT-MAGIC-COOKIE-1";
// The address family of the server-interpreted entries (type, a NUL byte,
// value).
constexpr std::uint8_t kServerInterpreted = XCB_FAMILY_SERVER_INTERPRETED;

// Every failure made in this file carries the kind Other, with the text given.
std::unexpected<IoError> failed(std::string what) {
  return std::unexpected(io_error(IoKind::Other, std::move(what)));
}

// Lets `Auth` free an entry that `XauReadAuth` allocated.
struct AuthDeleter {
  void operator()(Xauth* auth) const { XauDisposeAuth(auth); }
};
using Auth = std::unique_ptr<Xauth, AuthDeleter>;

// A connection is disconnected even when it is in an error state, since the library returns such
// an object rather than null.
struct ConnectionDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// The fields of an Xauth entry are not NUL-terminated, so they are compared only through views of
// their stated length.
std::string_view view(const char* data, unsigned short length) { return {data, length}; }

// The display number of a name such as ":0", "unix:1.0" or ":12.3".
std::string display_number(std::string_view display) {
  // The last colon is taken: "unix:1.0" gives "1", ":12.3" gives "12"; with no colon the number is
  // empty and matches only entries with an empty number.
  const auto colon = display.rfind(':');
  if (colon == std::string_view::npos) return {};
  auto number = display.substr(colon + 1);
  return std::string(number.substr(0, number.find('.')));
}

// The first cookie in `path` for display number `number` on this machine:
// an entry of the local family for this host name, or a wild one.
Auth find_cookie(const std::filesystem::path& path, const std::string& number) {
  // A file that cannot be opened yields no cookie, and `connect` then goes on without one.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!file) return nullptr;
  char host[256] = {};
  // Reading at most one byte less than the buffer keeps the zeroed last byte as a terminator; on
  // failure the name is empty, so only wild entries or local entries with an empty address can
  // match.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  // The loop ends when `XauReadAuth` returns null; every entry not returned is freed at the end of
  // its turn.
  while (Auth entry{XauReadAuth(file.get())}) {
    const bool this_host = (entry->family == FamilyLocal && view(entry->address, entry->address_length) == host) ||
                           entry->family == FamilyWild;
    if (this_host && view(entry->number, entry->number_length) == number &&
        view(entry->name, entry->name_length) == kCookieName) {
      // The first matching entry wins; later entries for the same display are never read.
      return entry;
    }
  }
  return nullptr;
}

Result<Connection> connect(const Server& server) {
  Auth cookie = server.authority ? find_cookie(*server.authority, display_number(server.display)) : nullptr;
  // An empty authorisation sends no cookie; a null one would let the library
  // look for one in the process's environment, which is not what was asked.
  xcb_auth_info_t auth{};
  if (cookie) {
    auth.namelen = cookie->name_length;
    auth.name = cookie->name;
    auth.datalen = cookie->data_length;
    auth.data = cookie->data;
  }
  // `auth` points into `cookie`, which stays alive until this function returns, after the connect
  // has used it.
  Connection c(xcb_connect_to_display_with_auth_info(server.display.c_str(), &auth, nullptr));
  if (xcb_connection_has_error(c.get()) != 0) return failed("could not connect to the X display " + server.display);
  return c;
}

// For the user "u1" the address is "localuser", a NUL and "u1": 12 bytes.
std::string local_user_entry(std::string_view user) {
  std::string address = "localuser";
  address.push_back('\0');
  address.append(user);
  return address;
}

Result<void> change(const Server& server, std::string_view user, std::uint8_t mode) {
  auto c = connect(server);
  if (!c) return std::unexpected(c.error());
  const std::string address = local_user_entry(user);
  auto cookie = xcb_change_hosts_checked(c->get(), mode, kServerInterpreted, static_cast<std::uint16_t>(address.size()),
                                         reinterpret_cast<const std::uint8_t*>(address.data()));
  // The checked request makes `xcb_request_check` wait for the server, so a refusal is reported
  // here; the error is freed with `free`.
  if (std::unique_ptr<xcb_generic_error_t, void (*)(void*)> error(xcb_request_check(c->get(), cookie), &std::free);
      error) {
    return failed("the X server refused to change its access list (error " + std::to_string(error->error_code) + ")");
  }
  return {};
}

}  // namespace

Result<void> add_local_user(const Server& server, std::string_view user) {
  return change(server, user, XCB_HOST_MODE_INSERT);
}

Result<void> remove_local_user(const Server& server, std::string_view user) {
  return change(server, user, XCB_HOST_MODE_DELETE);
}

Result<std::vector<std::string>> list_entries(const Server& server) {
  auto c = connect(server);
  if (!c) return std::unexpected(c.error());
  std::unique_ptr<xcb_list_hosts_reply_t, void (*)(void*)> reply(
      xcb_list_hosts_reply(c->get(), xcb_list_hosts(c->get()), nullptr), &std::free);
  // A null reply means the server answered with an error or the connection failed.
  if (!reply) return failed("the X server did not list its access list");
  std::vector<std::string> entries;
  for (auto it = xcb_list_hosts_hosts_iterator(reply.get()); it.rem > 0; xcb_host_next(&it)) {
    const std::string_view address(reinterpret_cast<const char*>(xcb_host_address(it.data)),
                                   static_cast<std::size_t>(xcb_host_address_length(it.data)));
    // Server-interpreted entries become "type:value": "localuser", NUL, "u1" gives "localuser:u1";
    // without a NUL the result is "type:".
    if (it.data->family == kServerInterpreted) {
      const auto gap = address.find('\0');
      entries.push_back(std::string(address.substr(0, gap)) + ":" +
                        std::string(gap == std::string_view::npos ? "" : address.substr(gap + 1)));
      continue;
    }
    // Any other family is written as its number, a slash and the address in lowercase hex: family
    // 0 with bytes 127, 0, 0, 1 gives "0/7f000001".
    std::string text = std::to_string(it.data->family) + "/";
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char byte : address) {
      text.push_back(kHex[byte >> 4]);
      text.push_back(kHex[byte & 15]);
    }
    entries.push_back(std::move(text));
  }
  return entries;
}

}  // namespace platform::x11_access
