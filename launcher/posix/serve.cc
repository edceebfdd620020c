#include "launcher/posix/serve.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <condition_variable>
#include <iostream>
#include <mutex>

#include "bridge/async/accept.h"
#include "bridge/util/json.h"
#include "bridge/protocol/transport.h"
#include "platform/fs.h"
#include "platform/local_stream.h"
#include "platform/service.h"
#include "platform/posix/service_socket.h"
#include "platform/posix/unix_socket.h"
#include "platform/thread.h"
#include "platform/posix/walled.h"
#include "platform/walled.h"

namespace launcher {

namespace {

using platform::local::Acceptor;
using platform::local::Stream;
namespace json = bridge::json;

constexpr std::string_view kServiceName = "MirelotLauncher";
constexpr std::uint32_t kNotStarted = 1;
// How long a client has to send its request line.
constexpr std::chrono::seconds kRequestTime{3};

// One launch at a time: the desk is taken for a launch's whole run and
// given back when it ends.
class LaunchDesk {
 public:
  bool try_take() {
    std::lock_guard lock(mutex_);
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  // Rings under the lock: the stop waits in `wait_idle` and then destroys
  // the desk, so the ring must be over before that wait can return.
  void give_back() {
    std::lock_guard lock(mutex_);
    busy_ = false;
    idle_.notify_all();
  }
  void wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return !busy_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  bool busy_ = false;
};

struct Service {
  Setup setup;
  std::uint32_t broker_uid = 0;
  LaunchDesk desk;
};

// One line on standard error. With no service manager that records a
// launch's code, this is where a person at the console sees why no window
// came. Each line names the program, as the broker's do, since both often
// write to one console.
void console(const std::string& line) { std::cerr << "mirelot_launcher: " << line << std::endl; }

// A refused request's line and its answer code.
std::uint32_t refused(std::uint32_t code, const std::string& reason) {
  console("refused a launch: " + reason);
  return code;
}

// The code to answer a request with; starts the launch on a thread of its own
// when it is taken.
std::uint32_t take_request(Service& service, std::string_view line) {
  if (!service.desk.try_take()) return refused(kAlreadyRunning, "another launch is under way");
  // Every refusal below gives the desk back.
  auto refuse = [&service](std::uint32_t code, const std::string& reason) {
    service.desk.give_back();
    return refused(code, reason);
  };
  auto args = request_args(line);
  if (!args) return refuse(kBadArguments, "the request line cannot be read");
  auto request = parse_launch_args(*args);
  // The broker asks with session 0 for a person it found in no login
  // session: the refusal says so rather than calling the request malformed.
  if (!request && names_no_session(*args)) {
    return refuse(kBadArguments, "the request names no login session (session 0)");
  }
  if (!request) return refuse(kBadArguments, "the request's session, nonce or options are not valid");
  // A session the login manager has no record of, or one without a display,
  // can get no window: refused before anything starts, so that the broker
  // gives up and tells the person's control app.
  const std::string session = std::to_string(request->session_id);
  auto display = platform::display_access::find_session_display(request->session_id, service.setup.sessions_dir,
                                                                service.setup.runtime_base);
  if (!display) {
    return refuse(kBadArguments, "login session " + session + " has no record or no display: " +
                                     display.error().text());
  }
  auto started = platform::start_thread("mirelot-launch", [&service, session, args = std::move(*args)] {
    const auto code = run_service(args, service.setup);
    if (code == 0) {
      console("launch for session " + session + " ended with 0");
    } else {
      console("launch for session " + session + " failed with " + std::to_string(code) + ": " +
              describe_result(code));
    }
    service.desk.give_back();
  });
  if (!started) return refuse(kNotStarted, "could not start the launch's thread: " + started.error().text());
  return 0;
}

asio::awaitable<void> serve_connection(Service& service, Stream socket) {
  // Only the broker's account may ask; anyone else is closed unanswered.
  auto peer = platform::walled::peer_uid(socket);
  if (!peer || *peer != service.broker_uid) {
    console("refused a request from " + (peer ? "uid " + std::to_string(*peer) : std::string("an unknown peer")) +
            ": only the broker's account may ask");
    co_return;
  }

  asio::steady_timer deadline(socket.get_executor(), kRequestTime);
  deadline.async_wait([&socket](const std::error_code& ec) {
    std::error_code ignored;
    if (!ec) socket.close(ignored);
  });
  bridge::transport::StreamSource source(socket);
  bridge::transport::LineReader reader(source, kRequestLineMax + 1);
  auto read = co_await bridge::transport::read_line(reader, kRequestLineMax);
  deadline.cancel();
  std::uint32_t code = kBadArguments;
  if (auto* line = std::get_if<bridge::transport::LineRead::Line>(&read.outcome)) {
    code = take_request(service, line->bytes);
  } else if (std::holds_alternative<bridge::transport::LineRead::TooLong>(read.outcome)) {
    code = refused(kBadArguments, "the request line is longer than " + std::to_string(kRequestLineMax) + " bytes");
  } else {
    co_return;  // the client went away, or its time ran out
  }
  auto answer = answer_line(code);
  co_await asio::async_write(socket, asio::buffer(answer), asio::experimental::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> accept_loop(Service& service, Acceptor& acceptor) {
  co_await bridge::async::accept_clients(
      acceptor, [&] { return asio::make_strand(acceptor.get_executor()); },
      platform::local::accept_error_pause,
      [&](Stream socket) {
        const auto strand = socket.get_executor();
        asio::co_spawn(strand, serve_connection(service, std::move(socket)), asio::detached);
      });
}

// The service body: listens, serves until the stop signal, then waits for
// the launch under way.
std::uint32_t run(Service& service) {
  auto broker = platform::walled::find_account(service.setup.broker_account);
  if (!broker) {
    console("could not find the broker's account " + service.setup.broker_account + ": " + broker.error().text());
    return 10;
  }
  service.broker_uid = broker->uid;
  // Only root can make the folder below and start the window and the
  // helper runs as other accounts; any other account would fail at the
  // folder with no word of why.
  if (auto held = platform::walled::own_privileges(); held && held->effective_uid != 0) {
    console("must run as root, to make " + service.setup.socket_dir.string() +
            " and start the window as its own account; it runs as uid " + std::to_string(held->effective_uid));
    return 11;
  }
  // The socket lies in a folder only root can write, so that no one else can
  // put a link where the socket's mode and group are set.
  if (auto made = platform::service_socket::make_root_folder(service.setup.socket_dir, broker->gid); !made) {
    console("could not make the socket's folder: " + made.error().text());
    return 11;
  }
  auto listener = platform::service_socket::listen_first(service.setup.socket_dir / "launcher.sock",
                                                         platform::service_socket::kConsentSocketMode, broker->gid);
  if (!listener) {
    console("could not take the launcher socket: " + listener.error().text());
    return 12;
  }

  asio::io_context io;
  auto adopted = platform::unix_socket::adopt_acceptor(io.get_executor(), listener->release_handle());
  if (!adopted) {
    console("could not take the launcher socket: " + adopted.error().text());
    return 12;
  }
  Acceptor& acceptor = *adopted;
  asio::co_spawn(io, accept_loop(service, acceptor), asio::detached);
  platform::service::stop_signal().set_listener([&io, &acceptor] {
    asio::post(io, [&io, &acceptor] {
      std::error_code ignored;
      acceptor.close(ignored);
      io.stop();
    });
  });
  // Each launch looks the window's account up afresh, so one made later is
  // used from then on; until then every launch fails, which is said once
  // here rather than only in each failed launch's code.
  if (auto window = platform::walled::find_account(service.setup.window_account);
      !window && window.error().kind == platform::IoKind::NotFound) {
    console("the window's account " + service.setup.window_account +
            " does not exist; no window can be started until it does");
  }
  platform::service::report_running();
  console("listening");
  io.run();
  platform::service::stop_signal().set_listener({});
  service.desk.wait_idle();
  console("stopped");
  return 0;
}

}  // namespace

std::optional<std::vector<std::string>> request_args(std::string_view line) {
  auto value = json::parse(line);
  if (!value || !value->is_object()) return std::nullopt;
  for (const auto& member : value->members) {
    if (member.name != "session" && member.name != "nonce" && member.name != "options") return std::nullopt;
  }
  std::uint32_t session = 0;
  std::string nonce;
  std::string options;
  json::Record record(*value, "launch request");
  record.req("session", session).req("nonce", nonce).req("options", options);
  if (!record.finish()) return std::nullopt;
  return std::vector<std::string>{std::string(kServiceName), std::to_string(session), nonce, options};
}

std::string answer_line(std::uint32_t code) {
  std::string line;
  json::ObjectWriter object(line);
  object.field("code", code);
  object.close();
  line.push_back('\n');
  return line;
}

int serve(const Setup& setup) {
  Service service{setup, 0, {}};
  auto code = platform::service::run_foreground(kServiceName, {},
                                                [&service](const std::vector<std::string>&) { return run(service); });
  if (!code) {
    std::cerr << "This is part of Mirelot's broker service, for the system to start: " << code.error().text()
              << std::endl;
    return 1;
  }
  return platform::service::exit_status(*code);
}

}  // namespace launcher
