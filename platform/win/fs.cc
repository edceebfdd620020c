#include "platform/fs.h"

#include "win.h"

namespace platform::fs {

namespace {

using win::fail;
using win::OwnedHandle;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_missing(DWORD err) { return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND; }

}  // namespace

Result<std::string> read_file(const Path& path) {
  // A folder cannot be opened without backup semantics: it fails here.
  OwnedHandle file(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail("open", path);
  // Only a file on disk is read; a pipe or a device under the name could
  // hold the reader.
  if (GetFileType(file.get()) != FILE_TYPE_DISK) {
    return std::unexpected(io_error(IoKind::InvalidInput, "read " + win::path_text(path) + ": not a regular file"));
  }
  std::string out;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) out.reserve(static_cast<std::size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buf, sizeof buf, &n, nullptr)) return fail("read", path);
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

Result<void> write_file(const Path& path, std::string_view bytes) {
  OwnedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail("create", path);
  if (auto r = win::write_all(file.get(), bytes, "write " + win::path_text(path)); !r) return r;
  if (!file.close()) return fail("close", path);
  return {};
}

Result<void> replace_file(const Path& target, const Path& temp, std::string_view bytes) {
  auto staged = StagedFile::write(target, temp, bytes);
  if (!staged) return std::unexpected(staged.error());
  if (auto r = staged->flush(); !r) return r;
  return staged->rename();
}

Result<StagedFile> StagedFile::write(const Path& target, const Path& temp, std::string_view bytes) {
  if (!DeleteFileW(temp.c_str()) && !is_missing(GetLastError())) return fail("remove", temp);
  OwnedHandle file(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return fail("create", temp);
  StagedFile staged(platform::OwnedHandle(file.release()), target, temp);
  if (auto r = win::write_all(staged.file_.get(), bytes, "write " + win::path_text(temp)); !r) {
    return std::unexpected(r.error());
  }
  return staged;
}

Result<void> StagedFile::flush() {
  if (!FlushFileBuffers(file_.get())) return fail("flush", temp_);
  return {};
}

Result<void> StagedFile::rename() {
  if (file_.close() != 0) return fail("close", temp_);
  // Write-through: the call returns once the rename is on disk, which takes
  // the place of flushing the folder.
  if (!MoveFileExW(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("rename", temp_);
  }
  renamed_ = true;
  return {};
}

Result<void> flush_folder(const Path& /*folder*/) { return {}; }

// Windows folders take their protection from their parent; `mode` has no
// meaning here.
Result<void> create_dirs(const Path& path, unsigned /*mode*/) {
  if (path.empty()) return {};
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    SetLastError(ERROR_DIRECTORY);
    return fail("create folder", path);
  }
  if (!is_missing(GetLastError())) return fail("create folder", path);
  const Path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto r = create_dirs(parent); !r) return r;
  }
  if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail("create folder", path);
  }
  return {};
}

Result<std::vector<DirEntry>> list_dir(const Path& path) {
  WIN32_FIND_DATAW found{};
  const Path pattern = path / L"*";
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    // A folder with no entry at all (a drive's root can be one) is empty.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) {
      const DWORD attributes = GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
      SetLastError(ERROR_FILE_NOT_FOUND);
    }
    return fail("list", path);
  }
  std::vector<DirEntry> out;
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    // A reparse point (a symbolic link or a junction) is not followed, so it
    // is never a regular file here.
    const bool regular = (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                                    FILE_ATTRIBUTE_DEVICE)) == 0;
    out.push_back(DirEntry{win::narrow(name), regular});
  } while (FindNextFileW(find, &found));
  const DWORD err = GetLastError();
  FindClose(find);
  if (err != ERROR_NO_MORE_FILES) {
    SetLastError(err);
    return fail("list", path);
  }
  return out;
}

Result<Folder> Folder::open(const Path& path) {
  // Backup semantics open a folder; a reparse point (a symbolic link or a
  // junction) is opened itself, not followed, and then refused.
  OwnedHandle folder(CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!folder.valid()) return fail("open folder", path);
  FILE_BASIC_INFO info{};
  if (!GetFileInformationByHandleEx(folder.get(), FileBasicInfo, &info, sizeof info)) return fail("open folder", path);
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    SetLastError(ERROR_DIRECTORY);
    return fail("open folder", path);
  }
  return Folder(platform::OwnedHandle(folder.release()), path);
}

// The open handle keeps the folder from being removed or renamed while it
// is read; files are found by name under it.
Result<std::vector<DirEntry>> Folder::list() const { return list_dir(path_); }

Result<std::string> Folder::read(std::string_view name) const { return read_file(path_ / win::widen(name)); }

Result<void> rename(const Path& from, const Path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail("rename", from);
  }
  return {};
}

Result<void> rename_new(const Path& from, const Path& to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing `to` fails the move.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return fail("rename", from);
  return {};
}

Result<void> remove_file(const Path& path) {
  if (!DeleteFileW(path.c_str())) return fail("remove", path);
  return {};
}

bool exists(const Path& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

Path path_from_utf8(std::string_view text) { return Path(win::widen(text)); }

std::string path_to_utf8(const Path& path) { return win::narrow(path.native()); }

std::optional<std::string> path_to_utf8_exact(const Path& path) { return win::narrow_exact(path.native()); }

}  // namespace platform::fs
