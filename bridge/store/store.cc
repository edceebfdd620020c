#include "bridge/store/store.h"

#include <string>
#include <utility>

#include "platform/fs.h"

namespace bridge::store {

namespace fs = platform::fs;
using Path = std::filesystem::path;

namespace {

constexpr std::string_view kInbox = "inbox";
constexpr std::string_view kOutbox = "outbox";
constexpr std::string_view kState = "state.json";

// Attempts at a free ".damaged" name before a file is left where it is (and
// counted again by the next load). Each attempt is one failed rename, so the
// bound only matters for a folder full of set-aside copies of one id.
constexpr int kDamagedNameAttempts = 1000;

std::unexpected<IoError> invalid_input() { return std::unexpected(platform::io_error(platform::IoKind::InvalidInput, "")); }

// A file name split at its last dot. A name without a dot, or whose only dot
// is its first character, has no extension.
struct NameParts {
  std::string_view stem;
  std::string_view extension;
  bool has_extension = false;
};

NameParts split_name(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return NameParts{name, {}, false};
  return NameParts{name.substr(0, dot), name.substr(dot + 1), true};
}

// Loads every "<id>.json" of `folder` with `parse`, deleting ".tmp" files and
// setting aside what cannot be used. One pass over the listing: each file is
// read once.
template <class T, class Parse>
Loaded<T> load_folder(const Path& folder, Parse parse) {
  Loaded<T> loaded;
  auto listing = fs::list_dir(folder);
  if (!listing) return loaded;
  loaded.records.reserve(listing->size());
  for (const fs::DirEntry& entry : *listing) {
    const NameParts parts = split_name(entry.name);
    if (!parts.has_extension) continue;
    if (parts.extension == "tmp") {
      (void)fs::remove_file(folder / entry.name);
      continue;
    }
    if (parts.extension != "json") continue;
    if (auto bytes = fs::read_file(folder / entry.name)) {
      auto record = parse(*bytes);
      if (record && is_valid_id(record->id) && record->id == parts.stem) {
        loaded.records.push_back(std::move(*record));
        continue;
      }
    }
    set_aside(folder / entry.name);
    ++loaded.damaged;
  }
  return loaded;
}

Path message_path(const Store& store, std::string_view folder, std::string_view id) {
  std::string name(id);
  name.append(".json");
  return store.dir / folder / name;
}

}  // namespace

void set_aside(const Path& file) {
  const std::string stem = file.stem().string();
  for (int n = 0; n < kDamagedNameAttempts; ++n) {
    std::string name = stem;
    if (n > 0) {
      name.push_back('.');
      name.append(std::to_string(n));
    }
    name.append(".damaged");
    auto moved = fs::rename_new(file, file.parent_path() / name);
    if (moved || moved.error().kind != platform::IoKind::AlreadyExists) return;
  }
}

bool is_valid_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<Store> open(const Path& root) {
  if (auto made = fs::create_dirs(root / kInbox, 0700); !made) return std::unexpected(made.error());
  if (auto made = fs::create_dirs(root / kOutbox, 0700); !made) return std::unexpected(made.error());
  return Store{root, root};
}

Result<void> write_atomic(const Path& target, std::string_view bytes) {
  return fs::replace_file(target, bytes);
}

Result<records::Saved> load_state(const Store& store) {
  auto bytes = fs::read_file(store.dir / kState);
  if (!bytes) {
    if (bytes.error().kind == platform::IoKind::NotFound) return records::Saved{};
    return std::unexpected(bytes.error());
  }
  auto saved = records::parse_saved(*bytes);
  if (!saved) {
    return std::unexpected(platform::io_error(platform::IoKind::InvalidData, "the bridge state is damaged"));
  }
  return std::move(*saved);
}

Loaded<records::InboxEntry> load_inbox(const Store& store) {
  return load_folder<records::InboxEntry>(store.dir / kInbox, records::parse_inbox_entry);
}

Loaded<records::OutgoingMessage> load_outbox(const Store& store) {
  return load_folder<records::OutgoingMessage>(store.dir / kOutbox, records::parse_outgoing);
}

Result<void> save_state(const Store& store, const records::Saved& saved) {
  std::string text;
  records::encode_saved(saved, text);
  return write_atomic(store.dir / kState, text);
}

Result<void> write_inbox_entry(const Store& store, const records::InboxEntry& entry) {
  if (!is_valid_id(entry.id)) return invalid_input();
  std::string text;
  records::encode_inbox_entry(entry, text);
  return write_atomic(message_path(store, kInbox, entry.id), text);
}

Result<void> write_outgoing(const Store& store, const records::OutgoingMessage& message) {
  if (!is_valid_id(message.id)) return invalid_input();
  std::string text;
  records::encode_outgoing(message, text);
  return write_atomic(message_path(store, kOutbox, message.id), text);
}

Result<void> remove_message(const Store& store, std::string_view folder, std::string_view id) {
  if ((folder != kInbox && folder != kOutbox) || !is_valid_id(id)) return invalid_input();
  return fs::remove_file(message_path(store, folder, id));
}

}  // namespace bridge::store
