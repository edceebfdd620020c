#pragma once
// `files-from.json` in the person folder: the lasting decision about whose
// files may come in without asking. A compact JSON array of the grouped
// serials (XXXX-XXXX-XXXX-XXXX-XXXX) of those computers, in ascending byte
// order, without duplicates and without a line end.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "bridge/util/json.h"

namespace host {

namespace json = bridge::json;

inline constexpr std::string_view kFilesFromFile = "files-from.json";

/// Grouped serials of the computers whose files may come in without asking.
using FilesFrom = std::set<std::string>;

/// Reads an array whose elements are all strings; a duplicate collapses.
/// Anything else fails. The strings' shape is not examined.
json::Result<FilesFrom> read_files_from(const json::Value& v);

/// Reads the whole file content: one such array, white space around it.
json::Result<FilesFrom> parse_files_from(std::string_view bytes);

/// "[" + each string as a JSON string, in ascending byte order, joined by
/// "," + "]". An empty set gives "[]".
std::string write_files_from(const FilesFrom& set);

/// The set in `<folder>/files-from.json`. A missing or unreadable file gives
/// an empty set; so does one that does not read as such an array, which is
/// first set aside as damaged so that the next save cannot destroy it.
FilesFrom load_files_from(const std::filesystem::path& folder);

/// Replaces `<folder>/files-from.json` atomically with the set. A failure is
/// dropped: the set stays in memory until the service stops.
void save_files_from(const FilesFrom& set, const std::filesystem::path& folder);

}  // namespace host
