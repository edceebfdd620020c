// Each measure of the broker set against its bare baseline, in one run of
// interleaved rounds, so that both sides of a ratio see the same load on a
// shared machine:
//
//   ping over 1, 8 and 64 connections  against  an epoll line-echo server on
//       a Unix socket with as many threads as the broker's runtime, its
//       connections dealt to the threads in turn
//   loading a folder of 10,000 messages  against  reading the same files raw,
//       on one thread and on as many threads as the broker's load uses
//   list_sessions on a control connection, 10,000 messages stored  against
//       the same on an empty broker
//   read_inbox with nothing ready, and an inbox poll past the last seq,
//       10,000 stored  against  the same on an empty broker
//   send and read_inbox of a 1 KiB message  against  three bare durable
//       writes of a 1 KiB file, in a folder beside the broker's own; and
//       against the floor of any broker that answers over a socket: the same
//       three writes plus two round trips of the echo server, carrying the
//       send's and the read's request lines
//
// Each ratio is the broker's rate over the baseline's (above 1: the broker is
// faster); for the folder load and the requests on a full broker it is the
// baseline's time over the broker's, so that the goals read the same way.
// Prints every round, the median of each ratio and the machine's load before
// and after.
//
// Usage: baseline_bench [rounds (default 9)] [seconds per measure (0.3)]

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/broker/state.h"
#include "bridge/local/local.h"
#include "bridge/store/store.h"
#include "served_broker.h"
#include "support/line_client.h"
#include "support/temp_dir.h"

namespace {

using namespace bridge;
using Clock = std::chrono::steady_clock;
using protocol::Reply;
using protocol::Request;
using testing_support::as;
using testing_support::LineClient;
using testing_support::TempDir;

constexpr int kRuntimeThreads = 4;
constexpr std::uint64_t kStored = 10'000;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `step` for about `seconds` and gives its rate per second.
double rate_of(double seconds, const std::function<bool()>& step) {
  const auto start = Clock::now();
  std::uint64_t n = 0;
  while (true) {
    for (int i = 0; i < 8; ++i, ++n) {
      if (!step()) throw std::runtime_error("a step failed");
    }
    const double took = seconds_since(start);
    if (took >= seconds) return static_cast<double>(n) / took;
  }
}

// ---------------------------------------------------------------------------
// The bare line-echo server: `threads` threads, each with its own epoll set.
// The first thread also accepts, and deals the connections to the threads in
// turn, so that each serves its share however the clients arrive.

class EchoServer {
 public:
  EchoServer(std::filesystem::path path, int threads) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 256) != 0) {
      throw std::runtime_error("echo server: cannot listen");
    }
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("echo server: no pipe");
    for (int i = 0; i < threads; ++i) {
      const int ep = ::epoll_create1(EPOLL_CLOEXEC);
      watch(ep, wake_[0]);
      if (i == 0) watch(ep, listener_);
      epolls_.push_back(ep);
    }
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this, i] { serve(i); });
  }
  ~EchoServer() {
    // Every thread watches the pipe's read end; one byte wakes them all.
    stopping_ = true;
    (void)!::write(wake_[1], "x", 1);
    for (auto& t : threads_) t.join();
    for (int ep : epolls_) ::close(ep);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  static void watch(int ep, int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  }

  void serve(int me) {
    const int ep = epolls_[static_cast<std::size_t>(me)];
    std::map<int, std::string> pending;
    epoll_event events[64];
    char buf[4096];
    while (!stopping_) {
      const int n = ::epoll_wait(ep, events, 64, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_[0]) continue;
        if (fd == listener_) {
          const int c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) continue;
          watch(epolls_[next_++ % epolls_.size()], c);
          continue;
        }
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) {
          ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
          ::close(fd);
          pending.erase(fd);
          continue;
        }
        std::string& line = pending[fd];
        line.append(buf, static_cast<std::size_t>(got));
        const auto end = line.rfind('\n');
        if (end == std::string::npos) continue;
        // Whole lines go back at once; the client waits for each reply.
        std::size_t off = 0;
        while (off < end + 1) {
          const ssize_t w = ::write(fd, line.data() + off, end + 1 - off);
          if (w <= 0) break;
          off += static_cast<std::size_t>(w);
        }
        line.erase(0, end + 1);
      }
    }
    for (auto& [fd, _] : pending) ::close(fd);
  }

  std::filesystem::path path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::vector<int> epolls_;  // one per thread
  std::size_t next_ = 0;     // the thread the next connection goes to; only the first thread accepts
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------
// A standalone broker on a runtime of `kRuntimeThreads` threads.
class Served : public bench::ServedBroker {
 public:
  explicit Served(std::filesystem::path root) : ServedBroker(std::move(root), kRuntimeThreads) {}
};

// ---------------------------------------------------------------------------
// The folder of stored messages: 10,000 files for 20 sessions, most of them
// delivered, a few waiting and ready, none for "reader".

std::string message_id(std::uint64_t n) {
  char id[33];
  std::snprintf(id, sizeof id, "f%031llx", static_cast<unsigned long long>(n));
  return id;
}

Serial own_serial() { return *identity::parse_serial("A0000000000000000001"); }

void fill_folder(const std::filesystem::path& root) {
  auto opened = store::open(root);
  if (!opened) throw std::runtime_error("store");
  for (std::uint64_t n = 1; n <= kStored; ++n) {
    records::InboxEntry e;
    e.id = message_id(n);
    e.seq = n;
    e.session = "s" + std::to_string(n % 20);
    e.from_session = "writer";
    e.from_computer = "Bench";
    e.from_serial = own_serial();
    e.here = true;
    e.sent_at_ms = e.received_at_ms = e.changed_at_ms = 1'767'225'600'000 + n;
    e.state = n % 50 == 0 ? records::MessageState::Waiting
              : n % 50 == 1 ? records::MessageState::Ready
                            : records::MessageState::Delivered;
    e.body = std::string(200 + n % 600, 'm');
    if (!store::write_inbox_entry(*opened, e)) throw std::runtime_error("write");
  }
}

// Every file of the folder read whole, as plainly as the system allows: the
// folder listed once, then each `threads`-th file read by each of `threads`
// threads, as the broker's load shares the files out.
std::uint64_t read_raw(const std::filesystem::path& folder, std::size_t threads) {
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = ::fdopendir(::dup(dfd));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  std::atomic<std::uint64_t> bytes{0};
  auto read_share = [&](std::size_t first) {
    std::string buf;
    std::uint64_t got = 0;
    for (std::size_t i = first; i < names.size(); i += threads) {
      const int fd = ::openat(dfd, names[i].c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st{};
      ::fstat(fd, &st);
      buf.resize(static_cast<std::size_t>(st.st_size) + 1);
      got += static_cast<std::uint64_t>(::read(fd, buf.data(), buf.size()));
      ::close(fd);
    }
    bytes += got;
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(read_share, t);
    read_share(0);
  }
  ::close(dfd);
  return bytes;
}

// The threads the broker's load reads a folder of `files` files on: one per
// thousand files, at most one per processor and at most 8.
std::size_t load_threads(std::size_t files) {
  const std::size_t hardware = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  return std::clamp<std::size_t>(files / 1'000, 1, std::min<std::size_t>(hardware, 8));
}

// The broker's open of the same folder: state.json, both folders, the maps.
void open_broker_state(const std::filesystem::path& root) {
  auto opened = store::open(root);
  auto link = std::make_shared<link::LinkHandle>(own_serial());
  async::BroadcastSender<protocol::BridgeEvent> events(broker::kEventCapacity);
  auto settings = broker::default_settings(root, "Bench");
  auto state = broker::open(*opened, settings, link, events, 0);
  if (!state) throw std::runtime_error("open: " + state.error().text());
  if (state->inbox.size() != kStored) throw std::runtime_error("open: " + std::to_string(state->inbox.size()));
}

// ---------------------------------------------------------------------------

struct Ratios {
  std::map<std::string, std::vector<double>> by_measure;
  std::vector<std::string> order;
  void add(const std::string& name, double ratio, double subject, double baseline, const char* unit) {
    if (!by_measure.contains(name)) order.push_back(name);
    by_measure[name].push_back(ratio);
    std::printf("  %-34s %10.3f  (%.4g vs %.4g %s)\n", name.c_str(), ratio, subject, baseline, unit);
  }
};

double median(std::vector<double> v) {
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Requests per second over `connections` clients at once, each sending one
// line and waiting for its answer; `make` opens a client.
double parallel_rate(int connections, double seconds, const std::function<LineClient()>& make,
                     const std::string& line) {
  std::vector<LineClient> clients;
  for (int i = 0; i < connections; ++i) clients.push_back(make());
  std::atomic<std::uint64_t> total{0};
  std::atomic<bool> stop{false};
  std::barrier start(connections + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      std::uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!clients[i].send_line(line)) break;
        if (!std::holds_alternative<LineClient::Line>(clients[i].read_line())) break;
        ++n;
      }
      total += n;
    });
  }
  start.arrive_and_wait();
  const auto began = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  return static_cast<double>(total.load()) / seconds_since(began);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 0.3;
  std::printf("load before: %s\n", load_average().c_str());

  TempDir dir;
  fill_folder(dir / "full");
  Served full(dir / "full");
  Served empty(dir / "empty");
  EchoServer echo(dir / "echo.sock", kRuntimeThreads);

  // Sessions known to both brokers; "reader" has nothing ready on either.
  for (Served* b : {&full, &empty}) {
    auto state = b->broker().state.lock();
    for (int i = 0; i < 20; ++i) {
      const std::string name = "s" + std::to_string(i);
      state->sessions[name] = records::Session{name, records::Tool::Claude, true, 0, std::nullopt};
    }
  }
  LineClient full_control = full.client(true);
  LineClient empty_control = empty.client(true);
  LineClient full_reader = full.session("reader");
  LineClient empty_reader = empty.session("reader");
  LineClient sender = empty.session("sender");
  LineClient receiver = empty.session("receiver");

  const std::string ping_line = protocol::write_request(Request{Request::Ping{}});
  const Request list{Request::ListSessions{}};
  const Request read{Request::ReadInbox{}};
  const Request poll_full{Request::Inbox{std::string("s1"), kStored}};
  const Request poll_empty{Request::Inbox{std::string("s1"), kStored}};
  const Request send{Request::Send{"receiver", std::nullopt, std::string(1024, 'm')}};
  auto request = [](LineClient& c, const Request& r) { return [&c, &r] { return c.request(r).has_value(); }; };
  const std::string send_line = protocol::write_request(send);
  const std::string read_line = protocol::write_request(read);
  auto echo_connected = LineClient::connect(echo.path());
  if (!echo_connected) throw std::runtime_error("echo");
  LineClient echo_client = std::move(*echo_connected);

  // The bare durable writes go to a folder beside the broker's own: on ext4
  // a new file costs more where many were made and removed lately (the inode
  // allocator passes over recently freed inodes of the folder's group), so a
  // folder elsewhere on the disk measured a cheaper write than the broker
  // can make.
  const auto beside = empty.broker().state.lock()->store.dir / "bench-durable";
  std::filesystem::create_directories(beside);
  const auto target = beside / "durable.json";

  Ratios ratios;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d (load %s)\n", round, load_average().c_str());
    for (int connections : {1, 8, 64}) {
      const double e = parallel_rate(connections, seconds, [&] {
        auto c = LineClient::connect(echo.path());
        if (!c) throw std::runtime_error("echo");
        return std::move(*c);
      }, ping_line);
      const double b = parallel_rate(connections, seconds, [&] { return empty.client(true); }, ping_line);
      ratios.add("ping x" + std::to_string(connections) + " / echo", b / e, b, e, "per s");
    }

    {
      const auto r0 = Clock::now();
      read_raw(dir / "full" / "inbox", 1);
      const double raw = seconds_since(r0);
      const auto p0 = Clock::now();
      read_raw(dir / "full" / "inbox", load_threads(kStored));
      const double raw_parallel = seconds_since(p0);
      const auto l0 = Clock::now();
      open_broker_state(dir / "full");
      const double load = seconds_since(l0);
      ratios.add("folder load: raw / broker", raw / load, load * 1e3, raw * 1e3, "ms");
      ratios.add("folder load: raw x" + std::to_string(load_threads(kStored)) + " / broker", raw_parallel / load,
                 load * 1e3, raw_parallel * 1e3, "ms");
    }

    {
      const double e = rate_of(seconds, request(empty_control, list));
      const double f = rate_of(seconds, request(full_control, list));
      ratios.add("list_sessions: full / empty", f / e, 1e3 / f, 1e3 / e, "ms");
    }
    {
      const double e = rate_of(seconds, request(empty_reader, read));
      const double f = rate_of(seconds, request(full_reader, read));
      ratios.add("read_inbox nothing ready: f / e", f / e, 1e3 / f, 1e3 / e, "ms");
    }
    {
      const double e = rate_of(seconds, request(empty_control, poll_empty));
      const double f = rate_of(seconds, request(full_control, poll_full));
      ratios.add("inbox poll past last: f / e", f / e, 1e3 / f, 1e3 / e, "ms");
    }
    {
      const std::string bytes(1024, 'm');
      const double w = rate_of(seconds, [&] {
        for (int i = 0; i < 3; ++i) {
          if (!store::write_atomic(target, bytes)) return false;
        }
        return true;
      });
      const double f = rate_of(seconds, [&] {
        for (int i = 0; i < 3; ++i) {
          if (!store::write_atomic(target, bytes)) return false;
        }
        for (const std::string* line : {&send_line, &read_line}) {
          if (!echo_client.send_line(*line)) return false;
          if (!std::holds_alternative<LineClient::Line>(echo_client.read_line())) return false;
        }
        return true;
      });
      const double s = rate_of(seconds, [&] {
        if (!as<Reply::Sent>(sender.request(send))) return false;
        auto d = as<Reply::Delivery>(receiver.request(read));
        return d && d->messages.size() == 1;
      });
      ratios.add("send+read / 3 durable writes", s / w, s, w, "per s");
      ratios.add("send+read / writes + 2 round trips", s / f, s, f, "per s");
    }
  }

  std::printf("\nmedians over %d rounds (above 1: the broker is faster than its baseline)\n", rounds);
  for (const auto& name : ratios.order) {
    const auto& v = ratios.by_measure[name];
    std::printf("  %-34s median %.3f  min %.3f  max %.3f\n", name.c_str(), median(v), *std::ranges::min_element(v),
                *std::ranges::max_element(v));
  }
  std::printf("load after: %s\n", load_average().c_str());
  return 0;
}
