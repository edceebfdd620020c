#pragma once
// A fresh folder under the system's temporary folder for a benchmark,
// removed with everything in it at the end.

#include <filesystem>
#include <string>
#include <system_error>

#include "bridge/util/ids.h"

namespace bench {

class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& what) {
    path_ = std::filesystem::temp_directory_path() / ("mirelot-" + what + "-bench-" + bridge::ids::random_hex(8).value());
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace bench
