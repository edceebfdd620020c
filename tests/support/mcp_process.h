#pragma once
// A real program of this system as a child process: the MCP program driven
// the way an AI client drives it (lines written to its standard input, lines
// read from its standard output, its standard error and exit status collected
// at the end), and the test broker it talks to.

#ifdef _WIN32
#include <windows.h>

#include <map>
#include <thread>

#include "platform/rules/private_folder.h"
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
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

#ifdef _WIN32

/// UTF-16 of UTF-8 text: arguments and environment entries reach the child
/// exactly, whatever the ANSI code page.
inline std::wstring utf16(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

/// A program path of the build machine as the Windows side sees it: under
/// Wine the machine's root is the drive Z:.
inline std::wstring windows_program_path(const char* program) {
  std::string text = program;
  if (text.starts_with("/")) text = "Z:" + text;
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return std::wstring(text.begin(), text.end());
}

class ChildProcess {
 public:
  /// Starts `program` with `args`, with this process's environment and the
  /// entries of `env` ("NAME=value") over it, in the folder `cwd` when given.
  ChildProcess(const char* program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::filesystem::path& cwd = {}) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE child_in = nullptr, child_out = nullptr, child_err = nullptr;
    if (!CreatePipe(&child_in, &stdin_, &inherit, 0) || !CreatePipe(&stdout_, &child_out, &inherit, 0) ||
        !CreatePipe(&stderr_, &child_err, &inherit, 0)) {
      return;
    }
    for (HANDLE own : {stdin_, stdout_, stderr_}) SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);

    const std::wstring path = windows_program_path(program);
    const std::string line_text =
        platform::private_folder::command_line(std::string(path.begin(), path.end()), args);
    std::wstring line = utf16(line_text);
    // The environment block: sorted by name, each "NAME=value" ending in a
    // NUL, the block in another.
    std::map<std::wstring, std::wstring> entries;
    if (wchar_t* block = GetEnvironmentStringsW()) {
      for (const wchar_t* e = block; *e != 0; e += wcslen(e) + 1) {
        std::wstring entry = e;
        entries[entry.substr(0, entry.find(L'=', 1))] = entry;
      }
      FreeEnvironmentStringsW(block);
    }
    for (const std::string& e : env) {
      std::wstring entry = utf16(e);
      entries[entry.substr(0, entry.find(L'='))] = entry;
    }
    std::wstring block;
    for (const auto& [name, entry] : entries) block += entry + L'\0';
    block += L'\0';

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = child_err;
    PROCESS_INFORMATION started{};
    const std::wstring folder = cwd.native();
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                       block.data(), folder.empty() ? nullptr : folder.c_str(), &startup, &started)) {
      process_ = started.hProcess;
      CloseHandle(started.hThread);
    }
    for (HANDLE child : {child_in, child_out, child_err}) CloseHandle(child);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ~ChildProcess() {
    if (process_ != nullptr) {
      if (!status_) TerminateProcess(process_, 1);
      CloseHandle(process_);
    }
    for (HANDLE h : {stdin_, stdout_, stderr_}) {
      if (h != nullptr) CloseHandle(h);
    }
  }

  bool started() const { return process_ != nullptr; }

  /// Stops the program. Windows has no signal to ask a console program to
  /// stop: it is ended at once, with exit code 0.
  void terminate() {
    if (process_ != nullptr && !status_) TerminateProcess(process_, 0);
  }

  /// Kills the program at once; `wait` then gives -1.
  void kill() {
    if (process_ != nullptr && !status_) TerminateProcess(process_, static_cast<UINT>(-1));
  }

  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      DWORD n = 0;
      if (!WriteFile(stdin_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) return false;
      bytes.remove_prefix(n);
    }
    return true;
  }

  void close_stdin() { close(stdin_); }
  void close_stdout() { close(stdout_); }

  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    return take_line(pending_, [&] { return read_some(stdout_, pending_, end); });
  }

  std::string rest_of_stdout() {
    while (read_some(stdout_, pending_, std::chrono::steady_clock::now() + std::chrono::seconds(20))) {
    }
    return std::exchange(pending_, {});
  }

  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (status_) return *status_;
    if (process_ == nullptr || WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      return -1;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process_, &code)) return -1;
    status_ = static_cast<int>(code);
    return *status_;
  }

  std::string stderr_text() {
    std::string text;
    while (read_some(stderr_, text, std::chrono::steady_clock::now() + std::chrono::seconds(20))) {
    }
    return text;
  }

 private:
  static void close(HANDLE& h) {
    if (h != nullptr) CloseHandle(h);
    h = nullptr;
  }

  // Appends what the pipe `from` holds once something is there, by `end`;
  // false when the pipe ended or nothing came in time.
  static bool read_some(HANDLE from, std::string& into, std::chrono::steady_clock::time_point end) {
    if (from == nullptr) return false;
    for (;;) {
      DWORD available = 0;
      if (!PeekNamedPipe(from, nullptr, 0, nullptr, &available, nullptr)) return false;
      if (available > 0) break;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    char buffer[65536];
    DWORD n = 0;
    if (!ReadFile(from, buffer, sizeof buffer, &n, nullptr) || n == 0) return false;
    into.append(buffer, n);
    return true;
  }

  HANDLE process_ = nullptr;
  HANDLE stdin_ = nullptr;
  HANDLE stdout_ = nullptr;
  HANDLE stderr_ = nullptr;
  std::string pending_;
  std::optional<int> status_;
};

#else

class ChildProcess {
 public:
  /// Starts `program` with `args` and exactly the environment `env`
  /// ("NAME=value" entries), in the folder `cwd` when given.
  ChildProcess(const char* program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const std::filesystem::path& cwd = {}) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = env;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string folder = cwd.string();

    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(127);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ~ChildProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    for (int fd : {stdin_, stdout_, stderr_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool started() const { return pid_ > 0; }

  /// Asks the program to stop (SIGTERM).
  void terminate() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
  }

  /// Kills the program at once (SIGKILL); `wait` then collects it. May be
  /// called from another thread while nothing else uses this object.
  void kill() {
    if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
  }

  /// Writes all of `bytes` to the program's standard input.
  bool write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void close_stdin() {
    ::close(stdin_);
    stdin_ = -1;
  }
  void close_stdout() {
    ::close(stdout_);
    stdout_ = -1;
  }

  /// The next line of standard output without its "\n"; none when the output
  /// ended or nothing came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    return take_line(pending_, [&] {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      return left.count() > 0 && read_some(stdout_, pending_, static_cast<int>(left.count()));
    });
  }

  /// Everything left on standard output until it ends.
  std::string rest_of_stdout() {
    while (read_some(stdout_, pending_, 20000)) {
    }
    return std::exchange(pending_, {});
  }

  /// Waits for the program to end; its exit status (-1 when killed by a signal
  /// or not ended within the limit).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    if (status_) return *status_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return *status_;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      ::usleep(2000);
    }
  }

  /// Standard error, read once the program has ended.
  std::string stderr_text() {
    std::string text;
    while (read_some(stderr_, text, 20000)) {
    }
    return text;
  }

 private:
  static bool read_some(int fd, std::string& into, int timeout_ms) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[65536];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

#endif

/// The MCP program with `args` (by default its test entry).
class McpProcess : public ChildProcess {
 public:
  McpProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::filesystem::path& cwd = {}, const char* program = kMcpProgram)
      : ChildProcess(program, args, env, cwd) {}
};

}  // namespace mcp_testing
