/*
 * Keeps the broker's private store folder and its two access files under root/bridge. open_private
 * must succeed first: it creates the folder, checks its privacy through the given Privacy object,
 * repairs it at most once and only then adds inbox and outbox. write_access and remove_access then
 * work on session.json or control.json in that folder, picked by role.
 */
#include "bridge/protocol/access.h"

#include "bridge/util/codec.h"
#include "platform/fs.h"
#include "platform/private_folder.h"

namespace bridge::codec {

// Both members are required and are listed endpoint then token, so encode and decode below agree
// on one list.
template <>
struct Fields<store::Access> {
  static constexpr auto list = std::tuple{Req{"endpoint", &store::Access::endpoint}, Req{"token", &store::Access::token}};
};

}  // namespace bridge::codec

namespace bridge::store {

namespace {

std::filesystem::path bridge_dir(const Store& store) { return store.root / "bridge"; }

std::filesystem::path access_path(const Store& store, protocol::Role role) {
  return bridge_dir(store) / (role == protocol::Role::Session ? "session.json" : "control.json");
}

}  // namespace

void encode(std::string& out, const Access& access) { codec::write_record(out, access); }

json::Status decode(const json::Value& v, Access& out) { return codec::decode_members(v, "an access file", out); }

Result<Store> open_private(const std::filesystem::path& root, const platform::private_folder::Privacy& privacy) {
  const std::filesystem::path dir = root / "bridge";
  if (auto made = platform::fs::create_dirs(dir); !made) return std::unexpected(made.error());

  auto found = privacy.check(dir);
  if (!found) return std::unexpected(found.error());
  // The repair is tried once; a second check that still finds the folder open fails with
  // permission denied and the folder's own description appended.
  if (!found->is_private) {
    if (auto repaired = privacy.make_private(dir); !repaired) return std::unexpected(repaired.error());
    auto again = privacy.check(dir);
    if (!again) return std::unexpected(again.error());
    if (!again->is_private) {
      return std::unexpected(platform::io_error(platform::IoKind::PermissionDenied,
                                                std::string(platform::private_folder::kStillHolds) + again->description));
    }
  }

  for (const char* folder : {"inbox", "outbox"}) {
    if (auto made = platform::fs::create_dirs(dir / folder); !made) return std::unexpected(made.error());
  }
  return Store{root, dir};
}

Result<void> write_access(const Store& store, protocol::Role role, const Access& access) {
  std::string bytes;
  encode(bytes, access);
  return write_atomic(access_path(store, role), bytes);
}

// Either file may already be absent, so each removal's result is dropped.
void remove_access(const Store& store) {
  (void)platform::fs::remove_file(access_path(store, protocol::Role::Session));
  (void)platform::fs::remove_file(access_path(store, protocol::Role::Control));
}

}  // namespace bridge::store
