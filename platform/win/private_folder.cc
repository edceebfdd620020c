/*
 * Checks and sets a folder's privacy by running the System32 tools whoami and icacls as child
 * processes: one run finds the current user's SID, another saves the folder's ACL to a file that
 * is read back, and others reset the ACL and grant access. The three tool calls are bundled in
 * Tools, so check and make_private can be handed other functions, and system_tools binds the real
 * ones. run_tool starts each child with NUL as input and error output, and captures standard
 * output through a pipe only when asked.
 */
#include "platform/win/private_folder.h"

#include "platform/fs.h"
#include "win.h"

namespace platform::private_folder {

namespace {

using win::OwnedHandle;

std::unexpected<IoError> denied(std::string message) {
  return std::unexpected(io_error(IoKind::PermissionDenied, std::move(message)));
}

// The null device, inheritable, for a child's input or an output it throws away.
OwnedHandle open_null(DWORD access) {
  // Inheritable so the child can receive it; the handle list in run_tool decides which handles the
  // child actually gets.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return OwnedHandle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr));
}

// Runs the System32 program `program`, as `run_tool` does.
std::expected<ToolRun, IoError> run(std::string_view program, const std::vector<std::string>& arguments,
                                    bool capture) {
  return run_tool(system32_command(program), arguments, capture);
}

std::expected<std::string, IoError> whoami_sid() {
  // Output is captured. A run that starts but yields no SID is reported as permission denied with
  // kUnknownUser, not with the tool's own exit code.
  auto finished = run("whoami.exe", whoami_arguments(), true);
  if (!finished) return std::unexpected(finished.error());
  auto sid = sid_from_whoami(finished->output, static_cast<int>(finished->exit_code));
  if (!sid) return denied(std::string(kUnknownUser));
  return *sid;
}

std::expected<void, IoError> icacls(const std::filesystem::path& dir, const std::vector<std::string>& arguments) {
  // The folder always comes first in icacls' arguments, followed by the given ones.
  std::vector<std::string> all{windows_path_text(win::path_text(dir))};
  all.insert(all.end(), arguments.begin(), arguments.end());
  auto finished = run("icacls.exe", all, false);
  if (!finished) return std::unexpected(finished.error());
  if (finished->exit_code != 0) return std::unexpected(icacls_failure(finished->exit_code));
  return {};
}

std::expected<std::string, IoError> icacls_acl(const std::filesystem::path& dir) {
  // The save file sits beside the folder: C:\data\keep gives C:\data\keep.acl, and C:\data\x.y
  // gives C:\data\x.acl.
  std::filesystem::path save_file = dir;
  save_file.replace_extension(L"acl");
  if (auto saved = icacls(dir, icacls_save_arguments(win::path_text(save_file))); !saved) {
    return std::unexpected(saved.error());
  }
  // The save file is removed before the read's result is checked, so it goes whether or not the
  // read worked.
  auto bytes = fs::read_file(save_file);
  (void)fs::remove_file(save_file);
  if (!bytes) return std::unexpected(bytes.error());
  return acl_from_save_file(*bytes);
}

}  // namespace

std::filesystem::path system32_command(std::string_view program) {
  std::filesystem::path root = L"C:\\Windows";
  const DWORD size = GetEnvironmentVariableW(L"SystemRoot", nullptr, 0);
  if (size > 0) {
    std::wstring value(size, L'\0');
    const DWORD n = GetEnvironmentVariableW(L"SystemRoot", value.data(), size);
    // If the value grew between the two calls, n is not below size and the default root stays.
    if (n < size) {
      value.resize(n);
      root = value;
    }
  }
  return root / L"System32" / win::widen(program);
}

std::expected<ToolRun, IoError> run_tool(const std::filesystem::path& path, const std::vector<std::string>& arguments,
                                         bool capture) {
  std::wstring line = win::widen(command_line(win::path_text(path), arguments));

  OwnedHandle input = open_null(GENERIC_READ);
  OwnedHandle discard = open_null(GENERIC_WRITE);
  // Both are needed even with capture, since error output always goes to NUL.
  if (!input.valid() || !discard.valid()) return win::fail("open", "NUL");
  OwnedHandle read_end;
  OwnedHandle write_end;
  if (capture) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) return win::fail("create a pipe for", path);
    read_end = OwnedHandle(r);
    write_end = OwnedHandle(w);
    // Only the child's end is inherited.
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = capture ? write_end.get() : discard.get();
  startup.StartupInfo.hStdError = discard.get();

  // The child inherits its three standard handles and nothing else. Every
  // run makes its handles inheritable, and a child started with plain
  // inheritance takes every inheritable handle of this process: a run at
  // the same time on another thread would hand its child this run's capture
  // pipe, and this run's read would last until that child ended too.
  std::vector<HANDLE> inherited{startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput};
  // Without capture, output and error are the same NUL handle, so it is listed only once.
  if (startup.StartupInfo.hStdError != startup.StartupInfo.hStdOutput) {
    inherited.push_back(startup.StartupInfo.hStdError);
  }
  SIZE_T size = 0;
  // This first call only reports the size the list needs; its failure is expected.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attributes(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
  if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) return win::fail("prepare the start of", path);
  // Deletes the initialised list on every return from here on.
  struct ListEnd {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    ~ListEnd() { DeleteProcThreadAttributeList(list); }
  } list_end{list};
  if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                 inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
    return win::fail("prepare the start of", path);
  }
  startup.lpAttributeList = list;

  PROCESS_INFORMATION started{};
  // Inheritance must be on for the handle list to take effect; the list then narrows it to the
  // standard handles.
  if (!CreateProcessW(path.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                      nullptr, nullptr, &startup.StartupInfo, &started)) {
    return win::fail("start", path);
  }
  OwnedHandle process(started.hProcess);
  CloseHandle(started.hThread);
  // Our copy of the child's end goes, so the pipe ends when the child's does.
  write_end.close();

  ToolRun finished;
  // The pipe is drained before the wait. Waiting first could block for good once a child fills the
  // pipe's buffer and waits for a reader. The loop ends when the child's end closes and ReadFile
  // fails, or when a read returns no bytes.
  if (capture) {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(read_end.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) finished.output.append(buffer, n);
  }
  DWORD exit_code = 0;
  // The wait has no limit, so a tool that hangs blocks this call.
  if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.get(), &exit_code)) {
    return win::fail("wait for", path);
  }
  finished.exit_code = exit_code;
  return finished;
}

// The order matches Tools: user SID, ACL reader, icacls runner.
Tools system_tools() { return Tools{whoami_sid, icacls_acl, icacls}; }

std::expected<Check, IoError> check(const std::filesystem::path& dir, const Tools& tools) {
  auto sid = tools.user_sid();
  if (!sid) return std::unexpected(sid.error());
  auto acl = tools.read_acl(dir);
  if (!acl) return std::unexpected(acl.error());
  return check_acl(*acl, *sid);
}

std::expected<void, IoError> make_private(const std::filesystem::path& dir, const Tools& tools) {
  auto sid = tools.user_sid();
  if (!sid) return std::unexpected(sid.error());
  // The reset comes before the grant, and a failed reset returns without granting.
  if (auto reset = tools.run_icacls(dir, {"/reset"}); !reset) return reset;
  return tools.run_icacls(dir, icacls_grant_arguments(*sid));
}

std::expected<Check, IoError> check(const std::filesystem::path& dir) { return check(dir, system_tools()); }

std::expected<void, IoError> make_private(const std::filesystem::path& dir) { return make_private(dir, system_tools()); }

Privacy privacy_with(Tools tools) {
  // Each lambda holds its own copy of tools, so the Privacy stays usable after this call returns.
  return Privacy{[tools](const std::filesystem::path& dir) { return check(dir, tools); },
                 [tools](const std::filesystem::path& dir) { return make_private(dir, tools); }};
}

Privacy system_privacy() { return privacy_with(system_tools()); }

}  // namespace platform::private_folder
