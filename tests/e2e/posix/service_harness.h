#pragma once
// What the whole-program tests of mirelot_broker need: two system accounts
// made for the test (the broker's and the approval window's), a data root,
// run folder and policy folder in a temporary folder, the real program
// started under the broker's account, sockets connected as any uid, and a
// stand-in for the launcher on its socket.
//
// A socket's credentials are taken by the kernel at connect(), so a client
// "as" another uid is a child process that switches to that uid, connects,
// hands the connected descriptor back over a socket pair and ends; the test
// then speaks on the descriptor itself. Children of this (threaded) process
// make only plain system calls between fork and exit.
//
// Everything here needs root; the tests skip otherwise.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "support/temp_dir.h"

namespace testing_support::e2e {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// Runs a shell command; its exit status (-1 when it could not run).
inline int shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// A system account made for one test and removed after it. The name is
/// unique to this process, so tests running side by side never share one;
/// the account database's lock makes concurrent creations fail now and then,
/// so they are tried again.
class TestAccount {
 public:
  TestAccount(const std::string& suffix, const std::string& extra_group = {})
      : name_("mle2e" + std::to_string(::getpid()) + suffix) {
    std::string command = "useradd -r -M -d /nonexistent -s /usr/sbin/nologin ";
    if (!extra_group.empty()) command += "-G " + extra_group + " ";
    command += name_ + " >/dev/null 2>&1";
    for (int attempt = 0; attempt < 100 && ::getpwnam(name_.c_str()) == nullptr; ++attempt) {
      if (shell(command) != 0) std::this_thread::sleep_for(milliseconds(50));
    }
    if (const passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      made_ = true;
    }
  }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;
  ~TestAccount() {
    for (int attempt = 0; made_ && attempt < 100 && ::getpwnam(name_.c_str()) != nullptr; ++attempt) {
      if (shell("userdel -f " + name_ + " >/dev/null 2>&1") != 0) std::this_thread::sleep_for(milliseconds(50));
    }
  }

  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

/// A connected socket the test speaks on: whole lines out, lines in with a
/// time limit.
class Conn {
 public:
  explicit Conn(int fd = -1) : fd_(fd) {}
  Conn(Conn&& other) noexcept : fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}
  Conn& operator=(Conn&& other) noexcept {
    close();
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
    return *this;
  }
  ~Conn() { close(); }

  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(const std::string& line) {
    std::string bytes = line + "\n";
    std::string_view rest(bytes);
    while (!rest.empty()) {
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  struct Closed {};
  struct TimedOut {};
  using Read = std::variant<std::string, Closed, TimedOut>;

  /// The next line without its "\n"; Closed when the broker ended the
  /// connection first, TimedOut when nothing whole came in `wait`.
  Read read(milliseconds wait = milliseconds(10'000)) {
    const auto until = Clock::now() + wait;
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      if (left <= 0) return TimedOut{};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return Closed{};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  /// The line, or "" after a failure (so a comparison shows what came).
  std::string line(milliseconds wait = milliseconds(10'000)) {
    Read r = read(wait);
    if (auto* s = std::get_if<std::string>(&r)) return *s;
    return std::holds_alternative<Closed>(r) ? "<closed>" : "<timed out>";
  }

  /// Whether the broker closes the connection within `wait` without a byte.
  bool closed_silently(milliseconds wait = milliseconds(10'000)) {
    return std::holds_alternative<Closed>(read(wait)) && buffer_.empty();
  }

  /// Whether the connection is open at this moment with nothing to read: the
  /// broker has neither written nor closed it.
  bool waiting() {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && buffer_.empty() && ::poll(&p, 1, 0) == 0;
  }

 private:
  int fd_;
  std::string buffer_;
};

/// One byte with room for one descriptor beside it: what carries a
/// connected socket from the child that made it to the test.
struct FdMessage {
  char byte = 'x';
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  FdMessage() {
    msg.msg_iov = &io;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;
};

/// Where a client's process seems to run: a stand-in of its cgroup file,
/// written as `<proc_dir>/<pid>/cgroup` before it connects.
struct CgroupStandIn {
  fs::path proc_dir;
  std::string text;
};

/// A first line each connection sends, and the line it waits for before the
/// next connection is made.
struct Greeting {
  std::string hello;
  std::string welcome;
};

/// Connects `count` times to the socket at `path` as `uid`/`gid` (no other
/// groups), all from one child process, in order. Empty connections for
/// those that failed. With a `greeting`, each connection sends its hello and
/// is handed over only once its welcome came (what came of it is not left
/// for the test to read), so no two wait for their greeting at once; one
/// whose welcome did not come is an empty connection.
inline std::vector<Conn> connect_many_as(const fs::path& path, uid_t uid, gid_t gid, int count,
                                         const std::optional<CgroupStandIn>& cgroup = {},
                                         const std::optional<Greeting>& greeting = {}) {
  const std::string hello = greeting ? greeting->hello + "\n" : std::string();
  const std::string welcome = greeting ? greeting->welcome + "\n" : std::string();
  // The stand-in's path is finished in the child, which alone knows its pid.
  std::string folder = cgroup ? cgroup->proc_dir.string() + "/" : std::string();
  folder.reserve(folder.size() + 32);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::vector<Conn> made;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    made.resize(static_cast<std::size_t>(count));
    return made;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    if (cgroup) {
      char digits[16];
      int n = 0;
      for (pid_t pid = ::getpid(); pid > 0; pid /= 10) digits[n++] = static_cast<char>('0' + pid % 10);
      while (n > 0) folder.push_back(digits[--n]);
      ::mkdir(folder.c_str(), 0755);
      folder += "/cgroup";
      const int file = ::open(folder.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (file < 0 || ::write(file, cgroup->text.data(), cgroup->text.size()) < 0) ::_exit(5);
      ::close(file);
    }
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    // Each connection is handed over as it is made (a failed one as a
    // message without a descriptor), so the broker accepts them in order.
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      if (connected && greeting) {
        connected = ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size());
        // The welcome byte by byte: nothing after it is taken.
        for (std::size_t got = 0; connected && got < welcome.size(); ++got) {
          pollfd p{fd, POLLIN, 0};
          char byte = 0;
          connected = ::poll(&p, 1, 10'000) == 1 && ::recv(fd, &byte, 1, 0) == 1 && byte == welcome[got];
        }
      }
      FdMessage m;
      if (connected) {
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
      } else {
        m.msg.msg_control = nullptr;
        m.msg.msg_controllen = 0;
      }
      if (::sendmsg(pair[1], &m.msg, 0) != 1) ::_exit(4);
      if (fd >= 0) ::close(fd);
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  for (int i = 0; i < count; ++i) {
    int fd = -1;
    FdMessage m;
    if (child > 0 && ::recvmsg(pair[0], &m.msg, MSG_CMSG_CLOEXEC) == 1) {
      if (cmsghdr* c = CMSG_FIRSTHDR(&m.msg); c != nullptr && c->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      }
    }
    made.emplace_back(fd);
  }
  if (child > 0) {
    // Reaped before the first line is sent: without a stand-in the broker
    // reads the caller's login session from a process that is gone, as 0,
    // every time.
    int status = 0;
    ::waitpid(child, &status, 0);
  }
  ::close(pair[0]);
  return made;
}

/// One connection to the socket at `path` as `uid`/`gid` (see
/// `connect_many_as`); an empty one when the connect failed.
inline Conn connect_as(const fs::path& path, uid_t uid, gid_t gid, const std::optional<CgroupStandIn>& cgroup = {}) {
  return std::move(connect_many_as(path, uid, gid, 1, cgroup).front());
}

/// The launcher's socket with a stand-in behind it: it takes each start
/// request, keeps the nonce and answers {"code":<answer>}, 0 unless set.
class LauncherStandIn {
 public:
  explicit LauncherStandIn(const fs::path& socket) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::chmod(socket.c_str(), 0666);
    ::listen(listen_fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~LauncherStandIn() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }

  /// The code each start is answered with.
  std::atomic<int> answer{0};

  /// The nonces of the starts so far, in order.
  std::vector<std::string> nonces() {
    std::lock_guard lock(mutex_);
    return nonces_;
  }

  /// The login sessions of the starts so far, in order.
  std::vector<std::string> sessions() {
    std::lock_guard lock(mutex_);
    return sessions_;
  }

  /// Waits until at least `count` starts came; their nonces.
  std::vector<std::string> wait_for(std::size_t count, milliseconds wait = milliseconds(10'000)) {
    const auto until = Clock::now() + wait;
    while (nonces().size() < count && Clock::now() < until) std::this_thread::sleep_for(milliseconds(20));
    return nonces();
  }

 private:
  void serve() {
    while (!stop_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      Conn conn(fd);
      const std::string request = conn.line(milliseconds(5000));
      const auto at = request.find("\"nonce\":\"");
      if (at != std::string::npos) {
        const auto session = request.find("\"session\":");
        const auto end = request.find_first_not_of("0123456789", session + 10);
        std::lock_guard lock(mutex_);
        nonces_.push_back(request.substr(at + 9, 32));
        sessions_.push_back(session == std::string::npos ? "" : request.substr(session + 10, end - session - 10));
      }
      conn.send("{\"code\":" + std::to_string(answer.load()) + "}");
    }
  }

  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> nonces_;
  std::vector<std::string> sessions_;
  std::thread thread_;
};

/// A running (or ended) mirelot_broker.
class BrokerProcess {
 public:
  BrokerProcess() = default;
  explicit BrokerProcess(pid_t pid) : pid_(pid) {}
  BrokerProcess(BrokerProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  BrokerProcess& operator=(BrokerProcess&& other) noexcept {
    end();
    pid_ = std::exchange(other.pid_, -1);
    return *this;
  }
  ~BrokerProcess() { end(); }

  void signal(int sig) { ::kill(pid_, sig); }

  /// The exit status once it ends within `wait`; none when it is still
  /// running (or ended by a signal).
  std::optional<int> wait_exit(milliseconds wait = milliseconds(10'000)) {
    const auto until = Clock::now() + wait;
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      if (Clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

 private:
  // A broker the test left running is killed and reaped.
  void end() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
};

/// The folders, accounts and environment of one broker under test.
class ServiceHarness {
 public:
  ServiceHarness() : window_("w"), broker_("b", window_.name()) {
    std::error_code ec;
    fs::permissions(dir_.path(), fs::perms(0755), ec);
    for (const char* sub : {"data", "run", "etc", "launcher", "login", "login/proc", "login/sessions", "login/users"}) {
      fs::create_directory(dir_ / sub);
      fs::permissions(dir_ / sub, fs::perms(0755));
    }
    if (broker_.made()) ::chown(run_dir().c_str(), broker_.uid(), broker_.gid());
  }

  bool ready() const { return ::geteuid() == 0 && window_.made() && broker_.made(); }

  const TestAccount& broker_account() const { return broker_; }
  const TestAccount& window_account() const { return window_; }
  fs::path data_root() const { return dir_ / "data" / "Mirelot"; }
  fs::path run_dir() const { return dir_ / "run"; }
  fs::path broker_socket() const { return run_dir() / "broker.sock"; }
  fs::path consent_socket() const { return run_dir() / "consent.sock"; }
  fs::path launcher_socket() const { return dir_ / "launcher" / "launcher.sock"; }
  fs::path log_path() const { return data_root() / "broker" / "service.log"; }
  fs::path policy_path() const { return dir_ / "etc" / "policy.json"; }
  /// The stand-in login records: the process table, sessions and users.
  fs::path proc_dir() const { return dir_ / "login" / "proc"; }
  fs::path sessions_dir() const { return dir_ / "login" / "sessions"; }
  fs::path users_dir() const { return dir_ / "login" / "users"; }

  /// The program's environment: only the variables it reads.
  std::vector<std::string> environment(const std::string& broker_account_name = {}) const {
    std::vector<std::string> env{
        "ProgramData=" + (dir_ / "data").string(), "MIRELOT_RUN_DIR=" + run_dir().string(),
        "MIRELOT_LAUNCHER_DIR=" + launcher_socket().parent_path().string(),
        "MIRELOT_BROKER_ACCOUNT=" + (broker_account_name.empty() ? broker_.name() : broker_account_name),
        "MIRELOT_WINDOW_ACCOUNT=" + window_.name(), "MIRELOT_CONFIG_DIR=" + (dir_ / "etc").string(),
        "MIRELOT_PROC_DIR=" + proc_dir().string(), "MIRELOT_SESSIONS_DIR=" + sessions_dir().string(),
        "MIRELOT_USERS_DIR=" + users_dir().string(), "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (event_tick) env.push_back("MIRELOT_EVENT_TICK_MS=" + std::to_string(event_tick->count()));
    return env;
  }

  /// The period of the people's event tasks in the programs started next;
  /// none keeps the program's own.
  std::optional<milliseconds> event_tick;

  /// The soft limit on open descriptors of the programs started next, below
  /// the hard one they inherit; none keeps this process's.
  std::optional<rlim_t> open_file_soft_limit;

  /// Starts the program with `args` as `uid`/`gid` with the window
  /// account's group beside (the broker sets consent.sock's group to it).
  BrokerProcess start(uid_t uid, gid_t gid, std::vector<std::string> args = {},
                      const std::vector<std::string>& env = {}) const {
    std::vector<std::string> environ_text = env.empty() ? environment() : env;
    args.insert(args.begin(), MIRELOT_BROKER_PROGRAM);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : environ_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const gid_t groups[1] = {window_.gid()};
    const std::string errors = errors_path().string();
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    if (open_file_soft_limit) files.rlim_cur = std::min(*open_file_soft_limit, files.rlim_max);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (open_file_soft_limit && ::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(122);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      const int error_file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (error_file >= 0) ::dup2(error_file, 2);
      if (::setgroups(1, groups) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(120);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(121);
    }
    return BrokerProcess(pid);
  }

  /// Runs `mirelot_broker --prepare-folders` as root; its exit status.
  std::optional<int> prepare() const {
    return start(0, 0, {"--prepare-folders"}).wait_exit();
  }

  /// Starts the broker as its account and waits until broker.sock accepts.
  BrokerProcess serve() const {
    BrokerProcess p = start(broker_.uid(), broker_.gid());
    const auto until = Clock::now() + milliseconds(10'000);
    // "listening" is logged once both sockets listen.
    while (Clock::now() < until && log().find("listening\n") == std::string::npos) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    return p;
  }

  /// Where the programs' standard error goes, all runs appended.
  fs::path errors_path() const { return dir_ / "stderr.txt"; }
  std::string errors() const {
    std::ifstream in(errors_path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string log() const {
    std::ifstream in(log_path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  /// A person's uid (and group) for this process: in the login range, not
  /// an account of the machine's.
  static uid_t person_uid(int n = 0) { return static_cast<uid_t>(20000 + (::getpid() % 10000) * 3 + n); }

 private:
  TempDir dir_;
  TestAccount window_;
  TestAccount broker_;
};

}  // namespace testing_support::e2e
