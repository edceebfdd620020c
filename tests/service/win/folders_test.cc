#include "service/win/folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/rules/walled.h"
#include "platform/win/io_error.h"
#include "platform/win/walled.h"
#include "support/fake_random.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/win/win_program.h"

namespace {

namespace fs = std::filesystem;
using platform::IoKind;
using platform::walled::ObjectSecurity;
using testing_support::FakeRandom;
using testing_support::TempDir;

// FakeRandom(0) draws 00 01 02 ... 0f for the first id.
constexpr const char* kFirstSetAside = "Mirelot.set-aside-000102030405060708090a0b0c0d0e0f";
const std::string kService = "S-1-5-80-1-2-3-4-5";

// The emulator stores no security descriptors: what the system would read
// back from a folder is fed per path. A path without fed data reads as the
// emulator makes it up, which is never closed.
struct FedSecurity {
  std::map<fs::path, ObjectSecurity> fed;
  std::vector<fs::path> reads;

  host::SecurityReader reader() {
    return [this](const fs::path& path) -> platform::walled::Result<ObjectSecurity> {
      reads.push_back(path);
      if (auto it = fed.find(path); it != fed.end()) return it->second;
      return platform::walled::object_security(path);
    };
  }
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WindowsFolders, TheDataRootIsUnderProgramDataAndMissingWithoutIt) {
  EXPECT_EQ(host::data_root_for("C:\\ProgramData"), fs::path("C:\\ProgramData\\Mirelot"));
  EXPECT_TRUE(host::data_root_for(std::nullopt).empty());

  const testing_support::ScopedEnv unset({{"ProgramData", std::nullopt}});
  FakeRandom random;
  for (auto error : {host::prepare_folders(host::data_root(), kService, random).error(),
                     host::prepare_broker_folder(host::data_root(), kService).error()}) {
    EXPECT_EQ(error.kind, IoKind::NotFound);
    EXPECT_EQ(error.text(), "entity not found");
  }
  EXPECT_EQ(random.calls(), 0);
}

TEST(WindowsFolders, ANewRootCarriesTheProtectedDescriptorAndIsKeptOnTheNextRun) {
  TempDir dir;
  const fs::path root = dir / "Mirelot";
  EXPECT_EQ(host::new_root_sddl(kService),
            "O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;S-1-5-80-1-2-3-4-5)");
  FedSecurity security;
  FakeRandom random;
  ASSERT_TRUE(host::prepare_folders(root, kService, random, security.reader()));
  EXPECT_TRUE(fs::is_directory(root));
  EXPECT_TRUE(security.reads.empty());

  // What the system stores for the new root reads back as closed.
  security.fed[root] = {false, host::new_root_sddl(kService)};
  std::ofstream(root / "kept") << "x";
  ASSERT_TRUE(host::prepare_folders(root, kService, random, security.reader()));
  EXPECT_TRUE(fs::exists(root / "kept"));
  EXPECT_EQ(random.calls(), 0);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Mirelot"});
}

// A root that is not closed for the service, or that is a junction or link,
// is moved aside whole and a new empty root made in its place.
TEST(WindowsFolders, AnythingButAClosedRootIsSetAsideNeverDeleted) {
  const std::string closed = host::new_root_sddl(kService);
  struct Case {
    const char* what;
    std::optional<ObjectSecurity> security;  // none: the emulator's own reading
    bool kept;
  };
  const Case cases[] = {
      {"as the emulator reads it", std::nullopt, false},
      {"the Users may read", ObjectSecurity{false, closed + "(A;OICI;FR;;;BU)"}, false},
      {"inherits from ProgramData", ObjectSecurity{false, "O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)"}, false},
      {"a junction to a closed folder", ObjectSecurity{true, closed}, false},
      {"a deny entry for the service", ObjectSecurity{false, "O:BAD:P(A;OICI;FA;;;SY)(D;OICI;FA;;;" + kService + ")"},
       false},
      {"owned by the system, protected, allowed entries only", ObjectSecurity{false, "O:SYD:PAI(A;OICI;FA;;;SY)(A;;FA;;;" +
                                                                                      kService + ")"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path root = dir / "Mirelot";
    fs::create_directories(root / "broker");
    std::ofstream(root / "broker" / "data") << "people";
    FedSecurity security;
    if (c.security) security.fed[root] = *c.security;
    FakeRandom random;
    ASSERT_TRUE(host::prepare_folders(root, kService, random, security.reader()));
    if (c.kept) {
      EXPECT_TRUE(fs::exists(root / "broker" / "data"));
      EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Mirelot"});
      continue;
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"Mirelot", kFirstSetAside}));
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_TRUE(fs::exists(dir / kFirstSetAside / "broker" / "data"));
  }
}

TEST(WindowsFolders, EachRunThatFindsAnOpenRootSetsOneMoreAside) {
  TempDir dir;
  const fs::path root = dir / "Mirelot";
  FedSecurity security;  // the emulator's reading: never closed
  FakeRandom random;
  for (int run = 0; run < 3; ++run) ASSERT_TRUE(host::prepare_folders(root, kService, random, security.reader()));
  // The first run made the root; the two after it each set one aside.
  EXPECT_EQ(names_in(dir.path()).size(), 3u);
  EXPECT_EQ(random.calls(), 2);
}

TEST(WindowsFolders, AFailedStepLeavesTheRootAsItWas) {
  TempDir dir;
  const fs::path root = dir / "Mirelot";
  fs::create_directory(root);
  std::ofstream(root / "kept") << "x";
  FedSecurity security;

  // The generator fails: its status, without its top bit, is the whole text.
  FakeRandom broken;
  broken.fail_with(platform::IoError{IoKind::Other, static_cast<int>(0xC0000001u), "no randomness"});
  auto no_id = host::prepare_folders(root, kService, broken, security.reader());
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().text(), "OS Error: 1073741825");

  // The set-aside name is taken already: the move fails, nothing else is done.
  fs::create_directory(dir / kFirstSetAside);
  FakeRandom random;
  auto no_move = host::prepare_folders(root, kService, random, security.reader());
  ASSERT_FALSE(no_move);
  EXPECT_NE(no_move.error().code, 0);
  // An operating-system error is shown as the system's message and code alone.
  EXPECT_EQ(no_move.error(), platform::io_error_from_win32(no_move.error().code));
  EXPECT_TRUE(fs::exists(root / "kept"));

  // No parent folder: the creation fails and nothing is made.
  auto orphan = host::prepare_folders(dir / "missing" / "Mirelot", kService, random, security.reader());
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), platform::io_error_from_win32(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// The service's folder check at its start: the root closed with a protected
// list, the broker folder made inside it and closed.
TEST(WindowsFolders, TheStartCheckNeedsAProtectedRootAndAClosedBrokerFolder) {
  const std::string root_closed = host::new_root_sddl(kService);
  // What the broker folder inherits from a closed root.
  const std::string inherited = "O:BAD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;FA;;;" + kService + ")";
  struct Case {
    const char* what;
    std::optional<ObjectSecurity> root;  // none: no root at all
    ObjectSecurity broker;
    const char* refusal;  // none: passes
  };
  const Case cases[] = {
      {"closed", ObjectSecurity{false, root_closed}, {false, inherited}, nullptr},
      {"no root", std::nullopt, {false, inherited}, nullptr},
      {"an open root", ObjectSecurity{false, root_closed + "(A;OICI;FR;;;AU)"}, {false, inherited},
       "the root folder is open to someone else"},
      {"an unprotected root", ObjectSecurity{false, inherited}, {false, inherited},
       "the root folder is open to someone else"},
      {"a junction as the root", ObjectSecurity{true, root_closed}, {false, inherited},
       "the root folder is open to someone else"},
      {"an open broker folder", ObjectSecurity{false, root_closed}, {false, inherited + "(A;OICI;FA;;;WD)"},
       "a folder is open to someone else"},
      {"a junction as the broker folder", ObjectSecurity{false, root_closed}, {true, inherited},
       "a folder is open to someone else"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path root = dir / "Mirelot";
    FedSecurity security;
    if (c.root) {
      fs::create_directory(root);
      security.fed[root] = *c.root;
    }
    security.fed[root / "broker"] = c.broker;
    auto broker = host::prepare_broker_folder(root, kService, security.reader());
    if (!c.root) {
      // The service never makes the root itself.
      ASSERT_FALSE(broker);
      EXPECT_EQ(broker.error().kind, IoKind::NotFound);
      EXPECT_FALSE(fs::exists(root));
      continue;
    }
    if (c.refusal == nullptr) {
      ASSERT_TRUE(broker) << broker.error().text();
      EXPECT_EQ(*broker, root / "broker");
      EXPECT_TRUE(fs::is_directory(*broker));
      EXPECT_TRUE(host::check_folder_closed(*broker, kService, security.reader()));
      continue;
    }
    ASSERT_FALSE(broker);
    EXPECT_EQ(broker.error().kind, IoKind::PermissionDenied);
    EXPECT_EQ(broker.error().text(), c.refusal);
  }
}

#ifdef MIRELOT_BROKER_PROGRAM
// The program as the installer runs it: the root made under ProgramData and
// nothing written; without ProgramData the error and exit code 1.
TEST(WindowsFolders, PrepareFoldersRunByHand) {
  TempDir dir;
  {
    const testing_support::ScopedEnv set({{"ProgramData", dir.path().string()}});
    const auto ran = testing_support::run_by_hand(MIRELOT_BROKER_PROGRAM, L"--prepare-folders");
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->code, 0u);
    EXPECT_EQ(ran->error, "");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Mirelot"});
  }
  const testing_support::ScopedEnv unset({{"ProgramData", std::nullopt}});
  const auto ran = testing_support::run_by_hand(MIRELOT_BROKER_PROGRAM, L"--prepare-folders extra");
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->code, 1u);
  EXPECT_EQ(ran->error, "Could not prepare the service's folders: entity not found\n");
}
#endif

}  // namespace
