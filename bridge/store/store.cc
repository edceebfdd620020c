#include "bridge/store/store.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/store/flush_pool.h"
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

// Files one reading thread takes at least; a smaller folder is read on the
// calling thread alone.
constexpr std::size_t kFilesPerThread = 1'000;
constexpr std::size_t kMostThreads = 8;

// Loads every "<id>.json" of `folder` with `parse`, deleting ".tmp" files and
// setting aside what cannot be used. One pass over the listing: each file is
// read once, by its name in the opened folder. A large folder is read and
// parsed on several threads, each taking every n-th file; the records come
// in no particular order, as the listing does.
template <class T, class Parse>
Loaded<T> load_folder(const Path& folder, Parse parse) {
  Loaded<T> loaded;
  auto opened = fs::Folder::open(folder);
  if (!opened) return loaded;
  auto listing = opened->list();
  if (!listing) return loaded;
  std::vector<const fs::DirEntry*> files;
  files.reserve(listing->size());
  for (const fs::DirEntry& entry : *listing) {
    const NameParts parts = split_name(entry.name);
    if (!parts.has_extension) continue;
    if (parts.extension == "tmp") {
      (void)fs::remove_file(folder / fs::path_from_utf8(entry.name));
      continue;
    }
    if (parts.extension == "json") files.push_back(&entry);
  }

  const std::size_t hardware = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  const std::size_t workers = std::clamp<std::size_t>(files.size() / kFilesPerThread, 1, std::min(hardware, kMostThreads));
  std::vector<Loaded<T>> slices(workers);
  auto load_slice = [&](std::size_t w) {
    Loaded<T>& slice = slices[w];
    slice.records.reserve(files.size() / workers + 1);
    for (std::size_t i = w; i < files.size(); i += workers) {
      const std::string& name = files[i]->name;
      if (auto bytes = opened->read(name)) {
        auto record = parse(*bytes);
        if (record && is_valid_id(record->id) && record->id == split_name(name).stem) {
          slice.records.push_back(std::move(*record));
          continue;
        }
      }
      set_aside(folder / fs::path_from_utf8(name));
      ++slice.damaged;
    }
  };
  {
    std::vector<std::jthread> threads;
    std::vector<std::size_t> left_over;  // slices whose thread could not start
    for (std::size_t w = 1; w < workers; ++w) {
      try {
        threads.emplace_back(load_slice, w);
      } catch (const std::system_error&) {
        left_over.push_back(w);
      }
    }
    load_slice(0);
    for (std::size_t w : left_over) load_slice(w);
  }  // the threads are joined here

  loaded = std::move(slices[0]);
  for (std::size_t w = 1; w < workers; ++w) {
    loaded.damaged += slices[w].damaged;
    loaded.records.insert(loaded.records.end(), std::make_move_iterator(slices[w].records.begin()),
                          std::make_move_iterator(slices[w].records.end()));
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
  // The new name is built as a path: the stem is never converted to text.
  for (int n = 0; n < kDamagedNameAttempts; ++n) {
    Path name = file.stem();
    if (n > 0) {
      name += ".";
      name += std::to_string(n);
    }
    name += ".damaged";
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

std::vector<Result<void>> write_together(std::span<const Write> files) {
  const std::size_t n = files.size();
  std::vector<Result<void>> results(n);
  std::vector<std::optional<fs::StagedFile>> staged(n);

  // Every temporary file is made and filled here before any flush starts:
  // making a file while another one is being flushed can wait for that
  // flush (ext4 was seen to), which would put the flushes one after the
  // other again. Making and filling one costs tens of microseconds against
  // a flush's hundreds.
  for (std::size_t i = 0; i < n; ++i) {
    auto made = fs::StagedFile::write(files[i].target, files[i].bytes);
    if (!made) {
      results[i] = std::unexpected(made.error());
    } else {
      staged[i].emplace(std::move(*made));
    }
  }
  std::vector<std::function<void()>> jobs;
  jobs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (!staged[i]) continue;
    jobs.emplace_back([&, i] {
      if (auto flushed = staged[i]->flush(); !flushed) {
        results[i] = flushed;
        staged[i].reset();
      }
    });
  }
  run_together(jobs);

  // The renames, in order, up to the first file that fails; the files after
  // it are not renamed, and their temporary files go with them.
  std::size_t renamed = 0;
  while (renamed < n && staged[renamed]) {
    if (auto r = staged[renamed]->rename(); !r) {
      results[renamed] = r;
      break;
    }
    ++renamed;
  }
  for (std::size_t i = renamed + 1; i < n; ++i) {
    staged[i].reset();
    if (results[i]) {
      const std::string target = fs::path_to_utf8(files[i].target);
      results[i] = std::unexpected(
          platform::io_error(platform::IoKind::Other, "replace " + target + ": left out after an earlier file failed"));
    }
  }

  // The folders of the renamed files, each flushed once.
  std::vector<Path> folders;
  for (std::size_t i = 0; i < renamed; ++i) {
    Path folder = files[i].target.parent_path();
    if (std::ranges::find(folders, folder) == folders.end()) folders.push_back(std::move(folder));
  }
  std::vector<Result<void>> flushed(folders.size());
  jobs.clear();
  for (std::size_t k = 0; k < folders.size(); ++k) {
    jobs.emplace_back([&, k] { flushed[k] = fs::flush_folder(folders[k]); });
  }
  run_together(jobs);
  for (std::size_t i = 0; i < renamed; ++i) {
    const auto k = std::ranges::find(folders, files[i].target.parent_path()) - folders.begin();
    results[i] = flushed[static_cast<std::size_t>(k)];
  }
  return results;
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

EntryAndState write_inbox_entry_and_state(const Store& store, const records::InboxEntry& entry,
                                          const records::Saved& saved) {
  if (!is_valid_id(entry.id)) return EntryAndState{invalid_input(), invalid_input()};
  std::string entry_text;
  records::encode_inbox_entry(entry, entry_text);
  std::string state_text;
  records::encode_saved(saved, state_text);
  const Write files[] = {{message_path(store, kInbox, entry.id), entry_text}, {store.dir / kState, state_text}};
  auto results = write_together(files);
  return EntryAndState{std::move(results[0]), std::move(results[1])};
}

std::vector<Result<void>> write_inbox_entries(const Store& store,
                                              std::span<const records::InboxEntry* const> entries) {
  std::vector<Result<void>> results(entries.size());
  std::vector<std::string> texts;
  std::vector<Write> files;
  std::vector<std::size_t> written;  // the entry of each file
  texts.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!is_valid_id(entries[i]->id)) {
      results[i] = invalid_input();
      continue;
    }
    records::encode_inbox_entry(*entries[i], texts.emplace_back());
    written.push_back(i);
  }
  for (std::size_t f = 0; f < written.size(); ++f) {
    files.push_back(Write{message_path(store, kInbox, entries[written[f]]->id), texts[f]});
  }
  auto together = write_together(files);
  for (std::size_t f = 0; f < written.size(); ++f) results[written[f]] = std::move(together[f]);
  return results;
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

Path message_file(const Store& store, std::string_view folder, std::string_view id) {
  return message_path(store, folder, id);
}

Path state_file(const Store& store) { return store.dir / kState; }

}  // namespace bridge::store
