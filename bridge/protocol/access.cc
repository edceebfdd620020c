#include "bridge/protocol/access.h"

#include "bridge/util/codec.h"
#include "platform/fs.h"
#include "platform/private_folder.h"

namespace bridge::codec {

template <>
struct Fields<store::Access> {
  static constexpr auto list = std::tuple{Req{"endpoint", &store::Access::endpoint}, Req{"token", &store::Access::token}};
};

}  // namespace bridge::codec

namespace bridge::store {

namespace {

namespace privacy = platform::private_folder;

std::filesystem::path bridge_dir(const Store& store) { return store.root / "bridge"; }

std::filesystem::path access_path(const Store& store, protocol::Role role) {
  return bridge_dir(store) / (role == protocol::Role::Session ? "session.json" : "control.json");
}

}  // namespace

void encode(std::string& out, const Access& access) { codec::write_record(out, access); }

json::Status decode(const json::Value& v, Access& out) { return codec::decode_members(v, "an access file", out); }

namespace {

// `open_private` with the folder's privacy examined by `check` and repaired
// by `make_private`.
template <class Check, class MakePrivate>
Result<Store> open_private_with(const std::filesystem::path& root, Check check, MakePrivate make_private) {
  const std::filesystem::path dir = root / "bridge";
  if (auto made = platform::fs::create_dirs(dir); !made) return std::unexpected(made.error());

  auto found = check(dir);
  if (!found) return std::unexpected(found.error());
  if (!found->is_private) {
    if (auto repaired = make_private(dir); !repaired) return std::unexpected(repaired.error());
    auto again = check(dir);
    if (!again) return std::unexpected(again.error());
    if (!again->is_private) {
      return std::unexpected(platform::io_error(platform::IoKind::PermissionDenied,
                                                std::string(privacy::kStillHolds) + again->description));
    }
  }

  for (const char* folder : {"inbox", "outbox"}) {
    if (auto made = platform::fs::create_dirs(dir / folder); !made) return std::unexpected(made.error());
  }
  return Store{root, dir};
}

}  // namespace

Result<Store> open_private(const std::filesystem::path& root) {
  return open_private_with(root, [](const std::filesystem::path& dir) { return privacy::check(dir); },
                           [](const std::filesystem::path& dir) { return privacy::make_private(dir); });
}

#ifdef _WIN32
Result<Store> open_private(const std::filesystem::path& root, const platform::private_folder::Tools& tools) {
  return open_private_with(root, [&](const std::filesystem::path& dir) { return privacy::check(dir, tools); },
                           [&](const std::filesystem::path& dir) { return privacy::make_private(dir, tools); });
}
#endif

Result<void> write_access(const Store& store, protocol::Role role, const Access& access) {
  std::string bytes;
  encode(bytes, access);
  return write_atomic(access_path(store, role), bytes);
}

void remove_access(const Store& store) {
  (void)platform::fs::remove_file(access_path(store, protocol::Role::Session));
  (void)platform::fs::remove_file(access_path(store, protocol::Role::Control));
}

}  // namespace bridge::store
