// ChildProcess on Windows: a created process on three anonymous pipes.

#include <windows.h>

#include <map>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/fs.h"
#include "platform/rules/private_folder.h"
#include "support/mcp_process.h"
#include "support/win/process_start.h"

namespace mcp_testing {

// This side's ends of the child's three pipes, plus the process handle; null means closed or never
// opened.
struct ChildProcess::Handles {
  HANDLE process = nullptr;
  HANDLE in = nullptr;
  HANDLE out = nullptr;
  HANDLE err = nullptr;
};

namespace {

// A program path of the build machine as the Windows side sees it: under
// Wine the machine's root is the drive Z:.
std::string windows_program_path(const char* program) {
  std::string text = program;
  if (text.starts_with("/")) text = "Z:" + text;
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

// UTF-16 of UTF-8 text, widened exactly as the platform widens a path:
// arguments and environment entries reach the child whatever the ANSI code
// page.
std::wstring utf16(std::string_view text) { return platform::fs::path_from_utf8(text).native(); }

// Nulling the handle makes a second call, or a call on an unopened handle, do nothing.
void close_handle(HANDLE& h) {
  if (h != nullptr) CloseHandle(h);
  h = nullptr;
}

// Appends what the pipe `from` holds once something is there, by `end`;
// false when the pipe ended or nothing came in time.
bool read_some(HANDLE from, std::string& into, std::chrono::steady_clock::time_point end) {
  if (from == nullptr) return false;
  for (;;) {
    DWORD available = 0;
    // PeekNamedPipe fails once the writing end is closed and the pipe is empty, which ends reading
    // with false; polling every 2 ms lets the wait stop at `end`.
    if (!PeekNamedPipe(from, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available > 0) break;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  char buffer[65536];
  DWORD n = 0;
  // Bytes are known to be waiting, so this ReadFile returns at once with up to 64 KiB.
  if (!ReadFile(from, buffer, sizeof buffer, &n, nullptr) || n == 0) return false;
  into.append(buffer, n);
  return true;
}

}  // namespace

ChildProcess::ChildProcess(const char* program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::filesystem::path& cwd)
    : handles_(std::make_unique<Handles>()) {
  std::wstring line = utf16(platform::private_folder::command_line(windows_program_path(program), args));
  // The environment block: sorted by name, each "NAME=value" ending in a
  // NUL, the block in another.
  std::map<std::wstring, std::wstring> entries;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e != 0; e += wcslen(e) + 1) {
      std::wstring entry = e;
      // The name is cut at the first '=' after the first character, so entries whose names start
      // with '=' keep that character in their name.
      entries[entry.substr(0, entry.find(L'=', 1))] = entry;
    }
    FreeEnvironmentStringsW(block);
  }
  for (const std::string& e : env) {
    std::wstring entry = utf16(e);
    // A test's entry replaces an inherited one of the same name; keys compare case-sensitively, so
    // PATH and Path stay separate entries.
    entries[entry.substr(0, entry.find(L'='))] = entry;
  }
  std::wstring block;
  // The map's order gives the sorted block: each entry ends in its own NUL and one more NUL ends
  // the block.
  for (const auto& [name, entry] : entries) block += entry + L'\0';
  block += L'\0';
  const std::wstring folder = cwd.native();

  // The lambda returns none on success or the error text; a text that comes back is kept in
  // start_failure_ for wait() to report.
  auto refused = testing_support::start_with_one_retry(program, [&]() -> std::optional<std::string> {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE child_in = nullptr, child_out = nullptr, child_err = nullptr;
    // The child's ends and, when the start fails, this side's too: nothing
    // of a refused try stays open.
    auto close_try = [&](bool started) {
      for (HANDLE* child : {&child_in, &child_out, &child_err}) close_handle(*child);
      if (!started) {
        for (HANDLE* own : {&handles_->in, &handles_->out, &handles_->err}) close_handle(*own);
      }
    };
    // CreatePipe returns the read end first: the child reads stdin and this side reads stdout and
    // stderr.
    if (!CreatePipe(&child_in, &handles_->in, &inherit, 0) || !CreatePipe(&handles_->out, &child_out, &inherit, 0) ||
        !CreatePipe(&handles_->err, &child_err, &inherit, 0)) {
      const DWORD error = GetLastError();
      close_try(false);
      return testing_support::call_failed("CreatePipe", error);
    }
    // Without this, the child would inherit this side's stdin write end and never see its input
    // end after close_stdin().
    for (HANDLE own : {handles_->in, handles_->out, handles_->err}) SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in;
    startup.hStdOutput = child_out;
    startup.hStdError = child_err;
    PROCESS_INFORMATION started{};
    // Inheritance is on so the child gets its three ends; the wide block needs
    // CREATE_UNICODE_ENVIRONMENT, and an empty cwd keeps this process's folder.
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                        block.data(), folder.empty() ? nullptr : folder.c_str(), &startup, &started)) {
      const DWORD error = GetLastError();
      close_try(false);
      return testing_support::call_failed("CreateProcessW", error);
    }
    handles_->process = started.hProcess;
    CloseHandle(started.hThread);
    // Closing the child's ends here means reads see the pipe end once the child exits.
    close_try(true);
    return std::nullopt;
  });
  if (refused) start_failure_ = std::move(*refused);
}

ChildProcess::~ChildProcess() {
  // A child that was never reaped by wait() is ended with exit code 1.
  if (handles_->process != nullptr && !status_) TerminateProcess(handles_->process, 1);
  for (HANDLE* h : {&handles_->process, &handles_->in, &handles_->out, &handles_->err}) close_handle(*h);
}

bool ChildProcess::started() const { return handles_->process != nullptr; }

// Both terminate() and kill() act only while the child has not been reaped; they differ only in
// exit code, 0 here and 0xFFFFFFFF in kill().
void ChildProcess::terminate() {
  if (handles_->process != nullptr && !status_) TerminateProcess(handles_->process, 0);
}

void ChildProcess::kill() {
  if (handles_->process != nullptr && !status_) TerminateProcess(handles_->process, static_cast<UINT>(-1));
}

bool ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD n = 0;
    // Loops over partial writes; false once the pipe is broken or stdin was closed.
    if (!WriteFile(handles_->in, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) return false;
    bytes.remove_prefix(n);
  }
  return true;
}

void ChildProcess::close_stdin() { close_handle(handles_->in); }
void ChildProcess::close_stdout() { close_handle(handles_->out); }

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // One deadline covers every read needed to complete the line, not each read.
  return take_line(pending_, [&] { return read_some(handles_->out, pending_, end); });
}

std::string ChildProcess::rest_of_stdout() {
  // Each read gets a fresh 20 s deadline, so this returns once the pipe ends or nothing arrives
  // for 20 s; bytes held back from read_line are included.
  while (read_some(handles_->out, pending_, std::chrono::steady_clock::now() + std::chrono::seconds(20))) {
  }
  return std::exchange(pending_, {});
}

Exit ChildProcess::wait(std::chrono::milliseconds limit) {
  // Only an ended process is cached; a timeout or failed wait is not, so a later call waits again.
  if (status_) return *status_;
  if (handles_->process == nullptr) return Exit{std::nullopt, false, "it was never started: " + start_failure_};
  const DWORD waited = WaitForSingleObject(handles_->process, static_cast<DWORD>(limit.count()));
  if (waited == WAIT_TIMEOUT) {
    return Exit{std::nullopt, false, "it did not end within " + std::to_string(limit.count()) + " ms"};
  }
  if (waited != WAIT_OBJECT_0) {
    return Exit{std::nullopt, false, "the wait for its end failed: " +
                                         testing_support::call_failed("WaitForSingleObject", GetLastError())};
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(handles_->process, &code)) {
    status_ = Exit{std::nullopt, true, "it ended, but its exit code could not be read: " +
                                           testing_support::call_failed("GetExitCodeProcess", GetLastError())};
  } else {
    status_ = Exit{static_cast<int>(code), true, {}};
  }
  return *status_;
}

std::string ChildProcess::stderr_text() {
  std::string text;
  // Reads until stderr ends or stays silent for 20 s; what it reads is not kept for later calls.
  while (read_some(handles_->err, text, std::chrono::steady_clock::now() + std::chrono::seconds(20))) {
  }
  return text;
}

}  // namespace mcp_testing
