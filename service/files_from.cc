#include "service/files_from.h"

#include <utility>

#include "bridge/store/store.h"
#include "platform/fs.h"

namespace host {

namespace {

// The file is read with the window lines' nesting limit: the outermost
// container is level 1, one level more fails.
constexpr json::ParseOptions kFileParse{.max_depth = 128};

}  // namespace

json::Result<FilesFrom> read_files_from(const json::Value& v) {
  if (!v.is_array()) return json::fail("invalid type: " + std::string(json::describe(v)) + ", expected a list");
  FilesFrom set;
  for (const json::Value& item : v.items) {
    if (!item.is_string()) {
      return json::fail("invalid type: " + std::string(json::describe(item)) + ", expected a string");
    }
    set.insert(item.string);
  }
  return set;
}

json::Result<FilesFrom> parse_files_from(std::string_view bytes) {
  auto v = json::parse(bytes, kFileParse);
  if (!v) return std::unexpected(v.error());
  return read_files_from(*v);
}

std::string write_files_from(const FilesFrom& set) {
  std::string out = "[";
  bool first = true;
  for (const std::string& s : set) {
    if (!first) out.push_back(',');
    first = false;
    json::write_string(out, s);
  }
  out.push_back(']');
  return out;
}

FilesFrom load_files_from(const std::filesystem::path& folder) {
  const auto file = folder / kFilesFromFile;
  auto bytes = platform::fs::read_file(file);
  if (!bytes) return {};
  auto set = parse_files_from(*bytes);
  if (!set) {
    // Keep the damaged file for the person; the next save writes a new one.
    bridge::store::set_aside(file);
    return {};
  }
  return std::move(*set);
}

void save_files_from(const FilesFrom& set, const std::filesystem::path& folder) {
  (void)platform::fs::replace_file(folder / kFilesFromFile, write_files_from(set));
}

}  // namespace host
