// ChildProcess on Linux: a forked and executed program on three pipes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "support/mcp_process.h"

namespace mcp_testing {

// Each descriptor is -1 while closed. `in` is the write end of the child's standard input; `out`
// and `err` are the read ends of its output and error. `pid` stays -1 until fork succeeds.
struct ChildProcess::Handles {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

namespace {

// Appends what `fd` holds once something is there, within `timeout_ms`;
// false when it ended or nothing came in time.
bool read_some(int fd, std::string& into, int timeout_ms) {
  // A closed descriptor, a timeout and a poll error all return false. A pipe whose writers have
  // all gone still polls ready, then reads 0 bytes, which also returns false as the end.
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buffer[65536];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return false;
  into.append(buffer, static_cast<std::size_t>(n));
  return true;
}

// Resetting to -1 turns a second close, such as the destructor after close_stdin, into nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What the call `call` failing with the current errno says in a failure.
std::string system_failure(const char* call) {
  // errno is saved first because building the string may change it.
  const int error = errno;
  return std::string(call) + " failed: " + std::strerror(error) + " (errno " + std::to_string(error) + ")";
}

}  // namespace

ChildProcess::ChildProcess(const char* program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::filesystem::path& cwd)
    : handles_(std::make_unique<Handles>()) {
  // In each pair, [0] is the read end and [1] the write end.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  // Every pipe end made so far, for a start that fails.
  auto close_all = [&] {
    for (int* fd : {&in[0], &in[1], &out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  };
  // O_CLOEXEC closes every pipe end in the child at execve, so other children never inherit them.
  // The dup2 copies on 0, 1 and 2 do not carry the flag and stay open.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    start_failure_ = system_failure("pipe2");
    close_all();
    return;
  }
  // argv and envp are built before fork, so the child only calls dup2, chdir, execve and _exit.
  // execve does not search PATH, so `program` must be a path.
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // This copy gives envp mutable char pointers, which must stay valid until execve.
  std::vector<std::string> env_text = env;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string folder = cwd.string();

  handles_->pid = ::fork();
  if (handles_->pid < 0) {
    start_failure_ = system_failure("fork");
    close_all();
    return;
  }
  if (handles_->pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // A failed chdir or execve still counts as started, and wait then reports exit code 127.
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  handles_->in = in[1];
  handles_->out = out[0];
  handles_->err = err[0];
}

ChildProcess::~ChildProcess() {
  // Once wait has reaped the pid it may be reused, so the destructor kills only while no status is
  // known.
  if (handles_->pid > 0 && !status_) {
    ::kill(handles_->pid, SIGKILL);
    int status = 0;
    ::waitpid(handles_->pid, &status, 0);
  }
  for (int* fd : {&handles_->in, &handles_->out, &handles_->err}) close_fd(*fd);
}

bool ChildProcess::started() const { return handles_->pid > 0; }

void ChildProcess::terminate() {
  // Like kill, this never signals a pid already reaped by wait.
  if (handles_->pid > 0 && !status_) ::kill(handles_->pid, SIGTERM);
}

void ChildProcess::kill() {
  if (handles_->pid > 0 && !status_) ::kill(handles_->pid, SIGKILL);
}

bool ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // Short writes loop until everything is written. A failing write returns false with the rest
    // unsent.
    ssize_t n = ::write(handles_->in, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::close_stdin() { close_fd(handles_->in); }
void ChildProcess::close_stdout() { close_fd(handles_->out); }

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // One deadline covers the whole line. With limit 20 s, a partial chunk after 15 s leaves 5 s for
  // the newline.
  return take_line(pending_, [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return left.count() > 0 && read_some(handles_->out, pending_, static_cast<int>(left.count()));
  });
}

std::string ChildProcess::rest_of_stdout() {
  // Output ends when the child's write end closes or 20 s pass with nothing. Text already buffered
  // but not yet taken as a line is returned too.
  while (read_some(handles_->out, pending_, 20000)) {
  }
  return std::exchange(pending_, {});
}

Exit ChildProcess::wait(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  if (handles_->pid <= 0) return Exit{std::nullopt, false, "it was never started: " + start_failure_};
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG polls every 2 ms. Only a reaped child is cached in status_, because waitpid reports
    // it once.
    const pid_t r = ::waitpid(handles_->pid, &status, WNOHANG);
    if (r == handles_->pid) {
      if (WIFEXITED(status)) {
        status_ = Exit{WEXITSTATUS(status), true, {}};
      } else {
        status_ = Exit{std::nullopt, true, "signal " + std::to_string(WTERMSIG(status)) + " ended it"};
      }
      return *status_;
    }
    if (r < 0) return Exit{std::nullopt, false, "the wait for its end failed: " + system_failure("waitpid")};
    if (std::chrono::steady_clock::now() > end) {
      // A timeout is not cached, so a later wait can still see the end.
      return Exit{std::nullopt, false, "it did not end within " + std::to_string(limit.count()) + " ms"};
    }
    ::usleep(2000);
  }
}

std::string ChildProcess::stderr_text() {
  std::string text;
  // Reads until every writer of the error pipe has closed, or 20 s pass with nothing.
  while (read_some(handles_->err, text, 20000)) {
  }
  return text;
}

}  // namespace mcp_testing
