#pragma once
// A launch in a temporary folder, as root: the person's display stand-in, a
// program folder holding a stand-in window ("mirelot-consent") and a helper
// program beside it, and a folder where both write what they saw. The window
// runs as `nobody`.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/posix/display_fixture.h"
#include "launcher/posix/launch.h"

namespace launcher_tests {

inline constexpr uid_t kNobody = 65534;
inline constexpr uid_t kPerson = 4242;

/// The stand-in window: writes its uid, groups, umask, working folder,
/// arguments, the nonce it reads from descriptor 3, its exact environment,
/// its privilege flags and whether it can reach the display socket into
/// out/window.txt, then runs `then` ("sleep 5", "exit 5", ...).
inline std::string window_script(const std::filesystem::path& out, const std::string& then) {
  return "#!/bin/sh\n"
         "{\n"
         "  echo \"uid=$(id -u)\"\n"
         "  echo \"groups=$(id -G)\"\n"
         "  echo \"umask=$(umask)\"\n"
         "  echo \"cwd=$(pwd)\"\n"
         "  echo \"args=$*\"\n"
         "  echo \"nonce=$(cat <&3)\"\n"
         "  tr '\\0' '\\n' < /proc/$$/environ | sed 's/^/env:/'\n"
         "  grep -E '^(NoNewPrivs|CapEff|CapPrm|CapAmb):' /proc/$$/status\n"
         "  if [ -w \"$WAYLAND_DISPLAY\" ]; then echo display=yes; else echo display=no; fi\n"
         "} > " + (out / "window.tmp").string() + "\n"
         "mv " + (out / "window.tmp").string() + " " + (out / "window.txt").string() + "\n" + then + "\n";
}

/// The stand-in helper: appends its arguments to out/helper.txt, then on
/// "--grant" runs `on_grant`.
inline std::string helper_script(const std::filesystem::path& out, const std::string& on_grant) {
  return "#!/bin/sh\n"
         "echo \"$*\" >> " + (out / "helper.txt").string() + "\n"
         "if [ \"$1\" = --grant ]; then " + on_grant + "; fi\n"
         "exit 0\n";
}

struct LaunchFixture : ::testing::Test {
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a program as another account";
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(out());
    ASSERT_EQ(::chown(out().c_str(), kNobody, kNobody), 0);
    setup.window_account = "nobody";
    setup.sessions_dir = display.dir / "sessions";
    setup.runtime_base = display.dir / "runtime";
    setup.own_program = bin() / "mirelot_launcher";
    setup.window_watch = std::chrono::milliseconds(500);
  }

  std::filesystem::path bin() const { return display.dir / "bin"; }
  std::filesystem::path out() const { return display.dir / "out"; }

  void write_program(const std::string& name, const std::string& text) {
    write_text(bin() / name, text);
    std::filesystem::permissions(bin() / name, std::filesystem::perms(0755));
  }
  void window(const std::string& then) { write_program("mirelot-consent", window_script(out(), then)); }
  void helper(const std::string& on_grant) { write_program("mirelot_launcher", helper_script(out(), on_grant)); }

  /// Waits up to 10 s for `file` to hold `lines` lines; gives its text.
  std::string await_lines(const std::string& file, std::size_t lines) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto text = read_text(out() / file);
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines ||
          std::chrono::steady_clock::now() > deadline) {
        return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::uint32_t launch(const std::string& options = "o0a0i0") {
    std::vector<std::string> args{"MirelotLauncher", "7", kNonce, options};
    return launcher::run_service(args, setup);
  }

  static constexpr const char* kNonce = "00112233445566778899aabbccddeeff";
  FakeDisplay display{kPerson};
  launcher::Setup setup;
};

}  // namespace launcher_tests
