#include "platform/launch.h"
#include "platform/posix/launch.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

#include "owned_fd.h"
#include "platform/thread.h"

namespace platform::launch {

namespace {

int pidfd_open(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::uint32_t code_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return static_cast<std::uint32_t>(info.si_status);
  return 128u + static_cast<std::uint32_t>(info.si_status);
}

// Reaps a process nobody waits for any more, on a thread of its own, so that
// it does not stay a zombie once it ends.
void reap_in_background(int pidfd) {
  auto started = start_thread("mirelot-reap", [pidfd] {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) < 0 &&
           errno == EINTR) {
    }
    ::close(pidfd);
  });
  if (!started) ::close(pidfd);
}

// The lowest number the parent gives the descriptors it hands to the child,
// so that placing the standard three and the secret never overwrites one.
constexpr int kHighDescriptor = 10;

// Moves `fd` to a number of at least kHighDescriptor (close-on-exec); none
// with errno set on failure, and the number given is closed either way. None
// given (a failed open) comes back as it is, its errno untouched.
OwnedFd lift(OwnedFd fd) {
  if (!fd.valid() || fd.get() >= kHighDescriptor) return fd;
  OwnedFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, kHighDescriptor));
  int err = errno;
  fd.reset();
  errno = err;
  return moved;
}

// Writes all of `bytes` to `fd`; false on failure.
bool write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Everything the child runs between fork and exec is async-signal-safe: no
// allocation, no locks. A failing step sends its errno on `report` (closed on
// exec) and ends the child.
[[noreturn]] void run_child(const Invocation& what, char* const* argv, char* const* envp, int secret_fd,
                            int null_fd, int report) {
  auto fail = [report](int err) {
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  };
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
  }
  if (::setsid() < 0) fail(errno);
  // The standard descriptors read and write the null device; the secret sits
  // at its fixed number; every other descriptor is closed.
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(null_fd, fd) < 0) fail(errno);
  }
  if (secret_fd >= 0) {
    if (::dup2(secret_fd, kSecretDescriptor) < 0) fail(errno);
  }
  // The report pipe (lifted above these numbers by the parent) stays open
  // until exec closes it.
  int first_closed = secret_fd >= 0 ? kSecretDescriptor + 1 : 3;
  if (::syscall(SYS_close_range, first_closed, report - 1, 0) < 0) fail(errno);
  if (::syscall(SYS_close_range, report + 1, UINT_MAX, 0) < 0) fail(errno);
  if (what.cgroup_procs) {
    // "0" moves the writing process itself.
    int procs = ::open(what.cgroup_procs->c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (procs < 0) fail(errno);
    if (::write(procs, "0", 1) != 1) fail(errno);
    ::close(procs);
  }
  if (what.account) {
    if (::setgroups(0, nullptr) < 0) fail(errno);
    if (::setresgid(what.account->gid, what.account->gid, what.account->gid) < 0) fail(errno);
    // Leaving uid 0 for another uid clears every capability set, ambient
    // included, since nothing asked to keep them.
    if (::setresuid(what.account->uid, what.account->uid, what.account->uid) < 0) fail(errno);
  }
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0) fail(errno);
  ::umask(077);
  if (::chdir("/") < 0) fail(errno);
  ::execve(what.program.c_str(), argv, envp);
  fail(errno);
  ::_exit(127);
}

}  // namespace

Result<std::filesystem::path> own_program() {
  std::string buffer(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return std::unexpected(io_error_from_errno(errno, "find the program's own file"));
  if (static_cast<std::size_t>(n) >= buffer.size()) {
    return std::unexpected(io_error_from_errno(ENAMETOOLONG, "find the program's own file"));
  }
  buffer.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(buffer);
}

Process::~Process() { close(); }

void Process::close() {
  if (!watch_.valid()) return;
  if (exit_code_) {
    watch_.reset();
  } else {
    reap_in_background(watch_.release());
  }
}

Result<std::uint32_t> Process::reap() {
  siginfo_t info{};
  while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(watch_.get()), &info, WEXITED) < 0) {
    if (errno == EINTR) continue;
    return std::unexpected(io_error_from_errno(errno, "read a process's exit code"));
  }
  exit_code_ = code_of(info);
  return *exit_code_;
}

Result<std::optional<std::uint32_t>> Process::wait(std::chrono::milliseconds bound) {
  if (exit_code_) return exit_code_;
  if (!watch_.valid()) return std::unexpected(io_error(IoKind::InvalidInput, "no process to wait for"));
  // A bound of more than a day is as good as none, and keeps the deadline
  // far from the clock's limits.
  bound = std::clamp(bound, std::chrono::milliseconds(0), std::chrono::milliseconds(std::chrono::hours(24)));
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{watch_.get(), POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    // A wait that fails has not seen the process end, as one that ran out.
    if (ready <= 0) return std::optional<std::uint32_t>{};
    break;
  }
  auto code = reap();
  if (!code) return std::unexpected(code.error());
  return std::optional<std::uint32_t>(*code);
}

Result<void> Process::kill() {
  if (exit_code_) return {};
  if (!watch_.valid()) return std::unexpected(io_error(IoKind::InvalidInput, "no process to end"));
  if (::syscall(SYS_pidfd_send_signal, watch_.get(), SIGKILL, nullptr, 0) < 0 && errno != ESRCH) {
    return std::unexpected(io_error_from_errno(errno, "end a process"));
  }
  // The process leads a session and process group of its own (see start);
  // what it started there goes with it. Its id cannot have been reused, since
  // it is not reaped yet.
  ::kill(-static_cast<pid_t>(pid_), SIGKILL);
  auto code = reap();
  if (!code) return std::unexpected(code.error());
  return {};
}

Result<Process> start(const Invocation& what) {
  // Everything the child needs is built before the fork.
  std::string program_text = what.program.string();
  std::vector<char*> argv;
  argv.push_back(program_text.data());
  std::vector<std::string> arguments = what.arguments;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = what.environment;
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Each descriptor below closes when it goes out of scope, so every early
  // return leaves nothing open; an error's errno is read before that.
  OwnedFd null_fd = lift(OwnedFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (!null_fd.valid()) return std::unexpected(io_error_from_errno(errno, "open the null device"));

  OwnedFd secret_read;
  if (what.secret) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) < 0) return std::unexpected(io_error_from_errno(errno, "make the secret's pipe"));
    secret_read = OwnedFd(ends[0]);
    OwnedFd secret_write(ends[1]);
    // The secret is far smaller than a pipe's buffer, so it is written whole
    // now and the writing end closed: the child reads it to the end.
    bool written = write_all(secret_write.get(), what.secret->data(), what.secret->size());
    int err = errno;
    secret_write.reset();
    if (!written) return std::unexpected(io_error_from_errno(err, "write the secret"));
    secret_read = lift(std::move(secret_read));
    if (!secret_read.valid()) return std::unexpected(io_error_from_errno(errno, "make the secret's pipe"));
  }

  int report_ends[2];
  if (::pipe2(report_ends, O_CLOEXEC) < 0) {
    return std::unexpected(io_error_from_errno(errno, "make the start report pipe"));
  }
  OwnedFd report_read(report_ends[0]);
  OwnedFd report_write = lift(OwnedFd(report_ends[1]));
  if (!report_write.valid()) return std::unexpected(io_error_from_errno(errno, "make the start report pipe"));

  pid_t pid = ::fork();
  if (pid == 0) {
    run_child(what, argv.data(), envp.data(), secret_read.get(), null_fd.get(), report_write.get());
  }
  int fork_errno = errno;
  // The child has its own copies; the parent's writing end must go for the
  // read below to see the end of the pipe when the child's exec closes it.
  report_write.reset();
  secret_read.reset();
  null_fd.reset();
  if (pid < 0) return std::unexpected(io_error_from_errno(fork_errno, "start a process"));

  // The child is not reaped before the wait below, so its id still names it.
  OwnedFd pidfd(pidfd_open(pid));
  int pidfd_errno = errno;

  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  report_read.reset();

  if (n == static_cast<ssize_t>(sizeof child_errno) || !pidfd.valid()) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
      return std::unexpected(io_error_from_errno(child_errno, "start " + program_text));
    }
    return std::unexpected(io_error_from_errno(pidfd_errno, "watch a started process"));
  }
  return Process(static_cast<std::uint32_t>(pid), std::move(pidfd));
}

void wait_for_pid(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  int pidfd = pidfd_open(static_cast<int>(pid));
  if (pidfd < 0) return;
  pollfd entry{pidfd, POLLIN, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
  ::close(pidfd);
}

}  // namespace platform::launch
