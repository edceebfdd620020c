#pragma once
// A real program of this system as a child process: the MCP program driven
// the way an AI client drives it (lines written to its standard input, lines
// read from its standard output, its standard error and exit status collected
// at the end), and the test broker it talks to. Each system's build defines
// ChildProcess in support/posix/ or support/win/child_process.cc.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace mcp_testing {

// The MCP program's test entry (its body, with the roads a test names in its
// environment; made known to the tests under mcp/ only, hence not inline),
// and the installed program, which takes no road from there.
#ifdef MIRELOT_MCP_TEST_ENTRY
constexpr const char* kMcpProgram = MIRELOT_MCP_TEST_ENTRY;
#else
constexpr const char* kMcpProgram = nullptr;
#endif
#ifdef MIRELOT_MCP_PROGRAM
inline constexpr const char* kInstalledMcpProgram = MIRELOT_MCP_PROGRAM;
#else
inline constexpr const char* kInstalledMcpProgram = nullptr;
#endif
#ifdef MIRELOT_TEST_BROKER_PROGRAM
inline constexpr const char* kTestBrokerProgram = MIRELOT_TEST_BROKER_PROGRAM;
#else
inline constexpr const char* kTestBrokerProgram = nullptr;
#endif

/// The next line of `pending` without its "\n", reading more into it with
/// `read_more` (false when nothing more came) while no line is complete.
template <class ReadMore>
std::optional<std::string> take_line(std::string& pending, ReadMore read_more) {
  for (;;) {
    if (auto at = pending.find('\n'); at != std::string::npos) {
      std::string line = pending.substr(0, at);
      pending.erase(0, at + 1);
      return line;
    }
    if (!read_more()) return std::nullopt;
  }
}

/// How a wait for a program came out: the program's own exit code, or what
/// kept the wait from giving one, as a failing test prints it.
struct Exit {
  /// The program's exit code; none when it has not ended, a signal ended
  /// it, it never started, or the system could not tell.
  std::optional<int> code;
  /// False while the program still runs (the wait's limit passed).
  bool ended = false;
  /// What the wait met instead of a code.
  std::string failure;

  friend bool operator==(const Exit& exit, int code) { return exit.code == code; }
  friend std::ostream& operator<<(std::ostream& out, const Exit& exit) {
    if (!exit.code) return out << exit.failure;
    const auto bits = static_cast<std::uint32_t>(*exit.code);
    return out << "exit code " << *exit.code << " (0x" << std::hex << bits << std::dec << ")";
  }
};

/// A started program with its standard input, output and error on pipes.
class ChildProcess {
 public:
  /// Starts `program` with `args` in the folder `cwd` when given, with the
  /// environment entries of `env` ("NAME=value"): on Linux exactly those;
  /// on Windows over this process's own environment, whose system entries a
  /// Windows program needs. `started` tells whether it started, and
  /// `start_failure` why not.
  ChildProcess(const char* program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::filesystem::path& cwd = {});
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  /// A program still running is killed (and on Linux reaped).
  ~ChildProcess();

  bool started() const;
  /// What the system refused when the program could not be started, with
  /// its error number; empty once it started.
  const std::string& start_failure() const { return start_failure_; }

  /// Asks the program to stop: SIGTERM on Linux; Windows has no signal to
  /// ask a console program to stop, so there it is ended at once, with exit
  /// code 0.
  void terminate();

  /// Kills the program at once (on Linux with SIGKILL, on Windows with the
  /// exit code -1). May be called from another thread while nothing else
  /// uses this object.
  void kill();

  /// Writes all of `bytes` to the program's standard input.
  bool write(std::string_view bytes);

  void close_stdin();
  void close_stdout();

  /// The next line of standard output without its "\n"; none when the output
  /// ended or nothing came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20));

  /// Everything left on standard output until it ends.
  std::string rest_of_stdout();

  /// Waits up to `limit` for the program to end, and how it ended.
  Exit wait(std::chrono::milliseconds limit = std::chrono::seconds(20));

  /// Standard error, read once the program has ended.
  std::string stderr_text();

 private:
  // The system's process and pipe handles.
  struct Handles;
  std::unique_ptr<Handles> handles_;
  // Standard output read past the last line taken.
  std::string pending_;
  std::string start_failure_;
  // How the program ended, once it has.
  std::optional<Exit> status_;
};

/// The MCP program with `args` (by default its test entry).
class McpProcess : public ChildProcess {
 public:
  McpProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::filesystem::path& cwd = {}, const char* program = kMcpProgram)
      : ChildProcess(program, args, env, cwd) {}
};

}  // namespace mcp_testing
