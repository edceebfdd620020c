// The key and trust files of a person folder, read from a real file in a
// folder of the target's own. The first byte picks the file:
//   0: computer.key, which must give the same serial when read again (a
//      damaged key is replaced once, never twice);
//   1: approval.key, whose pair writes back and reads again the same;
//   2: trusted.json, which the system only reads;
//   3: trusted-brokers.json, whose map saves and loads again the same.

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bridge/link/pairing.h"
#include "bridge/records/identity.h"
#include "bridge/records/trusted.h"
#include "fuzz/check.h"

using namespace bridge;

namespace {

/// Counts up from 1: new keys differ from each other, and a run repeats.
class CountingRandom final : public platform::RandomSource {
 public:
  std::expected<void, platform::IoError> fill(std::span<std::byte> out) override {
    for (std::byte& b : out) b = std::byte{++next_};
    return {};
  }

 private:
  std::uint8_t next_ = 0;
};

/// A fresh folder under the temporary folder, removed when the run ends.
struct Folder {
  std::filesystem::path path;
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "mirelot-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) fuzz::fail("cannot make the target's folder");
    path = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const std::filesystem::path& folder() {
  static const Folder made;
  return made.path;
}

/// The folder emptied, then `name` in it holding `bytes`.
void put(std::string_view name, std::string_view bytes) {
  for (const auto& entry : std::filesystem::directory_iterator(folder())) std::filesystem::remove(entry.path());
  std::ofstream(folder() / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void computer_key(std::string_view bytes) {
  put("computer.key", bytes);
  CountingRandom random;
  auto first = identity::load_computer_serial(folder(), random);
  if (!first) fuzz::fail("computer.key: a readable folder failed: " + first.error().message, bytes);
  auto again = identity::load_computer_serial(folder(), random);
  if (!again || *again != *first) fuzz::fail("computer.key: the serial changed on the second read", bytes);
}

void approval_key(std::string_view bytes) {
  put(pairing::kApprovalKeyFile, bytes);
  CountingRandom random;
  auto keys = pairing::load_approval_keys(folder(), random);
  if (!keys) return;
  const std::string text = keys->file_text();
  put(pairing::kApprovalKeyFile, text);
  auto again = pairing::load_approval_keys(folder(), random);
  if (!again || again->file_text() != text) fuzz::fail("approval.key: the pair reads back different", text);
}

void trusted(std::string_view bytes) {
  put("trusted.json", bytes);
  (void)identity::load_trusted(folder());
}

void trusted_brokers(std::string_view bytes) {
  put(pairing::kTrustedBrokersFile, bytes);
  const auto brokers = pairing::load_trusted_brokers(folder());
  if (auto saved = pairing::save_trusted_brokers(brokers, folder()); !saved) {
    fuzz::fail("trusted-brokers.json: cannot save: " + saved.error().message);
  }
  if (pairing::load_trusted_brokers(folder()) != brokers) {
    fuzz::fail("trusted-brokers.json: what was saved loads back different", bytes);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [choice, bytes] = fuzz::pick(fuzz::text_of(data, size), 4);
  switch (choice) {
    case 0: computer_key(bytes); break;
    case 1: approval_key(bytes); break;
    case 2: trusted(bytes); break;
    default: trusted_brokers(bytes); break;
  }
  return 0;
}
