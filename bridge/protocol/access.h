#pragma once
// The standalone road's private folder and access files. A broker that
// serves its person on a pipe of its own keeps its store in `root/bridge`,
// a folder private to the person's account, and publishes the pipe's name
// and the two tokens there in `session.json` (for AI sessions) and
// `control.json` (for the control app). The broker service itself never
// takes this road.
//
// An access file holds one compact object, `{"endpoint":…,"token":…}`, and
// nothing else; it is replaced atomically through `<stem>.tmp`.

#include <filesystem>
#include <string>

#include "bridge/util/json.h"
#include "bridge/protocol/protocol.h"
#include "bridge/store/store.h"
#include "platform/private_folder.h"

namespace bridge::store {

/// The content of one access file.
struct Access {
  /// The full name of the broker's own pipe.
  std::string endpoint;
  /// The session token in session.json, the control token in control.json.
  std::string token;

  bool operator==(const Access&) const = default;
};

/// Appends the access file's object, `endpoint` then `token`.
void encode(std::string& out, const Access& access);
/// Reads the access file's object: both members required, others skipped.
json::Status decode(const json::Value& v, Access& out);

/// Opens the store in `root/bridge`: creates the folder (with its parents),
/// makes it private to the current user when it is not (once), checks it
/// again, and creates its inbox and outbox folders. Gives a Store with
/// `root` and `dir` = `root/bridge`. The operating system's error when a
/// folder cannot be created or examined; an error of kind permission denied,
/// "could not make the bridge folder private: it still holds …" followed by
/// the folder's protection, when it is still not private after the repair.
/// The folder's privacy is examined and repaired through `privacy`.
Result<Store> open_private(const std::filesystem::path& root,
                           const platform::private_folder::Privacy& privacy = platform::private_folder::system_privacy());

/// Replaces `root/bridge/session.json` (role session) or
/// `root/bridge/control.json` (role control) with `access`. The folder is not
/// created here. On failure the previous file stays as it was.
Result<void> write_access(const Store& store, protocol::Role role, const Access& access);

/// Deletes both access files, ignoring every failure.
void remove_access(const Store& store);

}  // namespace bridge::store
