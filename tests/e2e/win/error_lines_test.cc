// The lines the service programs write when a person runs them by hand, with
// an operating-system error in them: the sentence, then the system's message
// for the code and " (os error N)", with nothing in between, and one "\n"
// (no "\r") at the end.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/win/system_message.h"
#include "support/win/win_program.h"
#include "support/win/win_services.h"

namespace {

#if defined(MIRELOT_BROKER_PROGRAM) && defined(MIRELOT_LAUNCHER_PROGRAM)
TEST(ErrorLinesByHand, TheSystemsMessageFollowsTheSentence) {
  testing_support::TempDir dir;
  // The system's message comes from the system itself here, not from the
  // code that writes the lines.
  const std::string system_text = testing_support::system_error_text(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  struct Case {
    const char* program;
    const wchar_t* arguments;
    std::optional<std::string> program_data;
    std::string line;
  };
  const Case cases[] = {
      {MIRELOT_BROKER_PROGRAM, L"", std::nullopt,
       "This is Mirelot's broker service, for Windows to start: " + system_text + "\n"},
      {MIRELOT_LAUNCHER_PROGRAM, L"", std::nullopt,
       "This is part of Mirelot's broker service, for Windows to start: " + system_text + "\n"},
      // The data root's parent folder is missing: the creation fails.
      {MIRELOT_BROKER_PROGRAM, L"--prepare-folders", platform::fs::path_to_utf8(dir / "missing"),
       "Could not prepare the service's folders: " + testing_support::system_error_text(ERROR_PATH_NOT_FOUND) + "\n"},
      {MIRELOT_BROKER_PROGRAM, L"--prepare-folders", std::nullopt,
       "Could not prepare the service's folders: entity not found\n"},
  };
  // Run without arguments, each program asks the service manager for its
  // control pipe. Wine's manager hands that of a service another test is
  // starting to the first process that asks: the program would run as that
  // service (the other test's service would never start), so the programs
  // run only while no test starts a service.
  const testing_support::MachineLock lock(testing_support::kServicesLock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const testing_support::ScopedEnv env({{"ProgramData", c.program_data}});
    const auto ran = testing_support::run_by_hand(c.program, c.arguments);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->code, 1u);
    EXPECT_EQ(ran->error, c.line);
  }
}
#endif

}  // namespace
