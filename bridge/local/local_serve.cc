// The request loop: one task per connection, serving its requests one after
// the other, each answered before the next line is read.

// g++ 12 may destroy a temporary inside a `co_await` expression twice, so
// every reply written here is a named local first.

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <utility>

#include "bridge/broker/decisions.h"
#include "bridge/broker/inbox.h"
#include "bridge/broker/link.h"
#include "bridge/broker/send.h"
#include "bridge/broker/sessions.h"
#include "bridge/local/local.h"

namespace bridge::local {

namespace {

using namespace asio::experimental::awaitable_operators;
using protocol::Reply;
using protocol::Request;
using protocol::RefusalCode;
using protocol::Role;

Reply refused(RefusalCode code) { return Reply{Reply::Refused{code}}; }

// What serving one request came to: a reply to write, or a stream that has
// run and ended the connection.
struct StreamEnded {};
using Outcome = std::variant<Reply, StreamEnded>;

// A connection's fixed facts and its one changing one, the registered name.
class Connection {
 public:
  Connection(std::shared_ptr<broker::Broker> broker, transport::LineReader& reader, Socket& writer, Role role,
             std::uint64_t number, ServeOptions options)
      : broker_(std::move(broker)), reader_(reader), writer_(writer), role_(role), number_(number),
        options_(options) {}

  const std::optional<std::string>& registered() const { return registered_; }

  asio::awaitable<Outcome> serve(Request request) {
    co_return co_await std::visit([this](auto& op) { return handle(std::move(op)); }, request.value);
  }

  void closed() {
    if (registered_) broker::session_closed(*broker_, *registered_, number_);
  }

  // A delivery's reply was read by the client: its messages are delivered
  // on disk too.
  void delivered(const Reply& reply) {
    const auto* delivery = std::get_if<Reply::Delivery>(&reply.value);
    if (delivery != nullptr && registered_) broker::record_delivered(*broker_, *registered_, delivery->messages);
  }

  // A delivery's reply was not read: its messages are ready again.
  void undelivered(const Reply& reply) {
    const auto* delivery = std::get_if<Reply::Delivery>(&reply.value);
    if (delivery != nullptr && registered_) broker::return_undelivered(*broker_, *registered_, delivery->messages);
  }

 private:
  static asio::awaitable<Outcome> now(Reply reply) { co_return reply; }

  bool session() const { return role_ == Role::Session; }
  bool control() const { return role_ == Role::Control; }

  asio::awaitable<Outcome> handle(Request::Ping) { return now(Reply{Reply::Pong{}}); }

  asio::awaitable<Outcome> handle(Request::ListSessions) {
    return now(Reply{broker::handle_list_sessions(*broker_, control())});
  }

  asio::awaitable<Outcome> handle(Request::Register r) {
    if (!session() || registered_) return now(refused(RefusalCode::NotAllowed));
    auto name = broker::handle_register(*broker_, r.name, r.tool, number_);
    if (!name) return now(refused(name.error()));
    registered_ = *name;
    return now(Reply{Reply::Registered{std::move(*name)}});
  }

  asio::awaitable<Outcome> handle(Request::Send r) {
    if (!session()) return now(refused(RefusalCode::NotAllowed));
    if (!registered_) return now(refused(RefusalCode::NotRegistered));
    auto sent = broker::handle_send(*broker_, *registered_, r.to, r.computer, r.text);
    if (!sent) return now(refused(sent.error()));
    return now(Reply{Reply::Sent{std::move(sent->id), std::move(sent->state)}});
  }

  asio::awaitable<Outcome> handle(Request::ReadInbox) {
    if (!session()) return now(refused(RefusalCode::NotAllowed));
    if (!registered_) return now(refused(RefusalCode::NotRegistered));
    return now(broker::handle_read_inbox(*broker_, *registered_));
  }

  asio::awaitable<Outcome> handle(Request::Inbox r) {
    if (!control()) return now(refused(RefusalCode::NotAllowed));
    auto listing = broker::handle_inbox(*broker_, r.session, r.after, kListingBudget);
    if (broker_->walled) {
      for (auto& entry : listing.entries) entry.body.clear();
    }
    return now(Reply{std::move(listing)});
  }

  asio::awaitable<Outcome> handle(Request::Outbox r) {
    if (!control()) return now(refused(RefusalCode::NotAllowed));
    auto listing = broker::handle_outbox(*broker_, r.after, kListingBudget);
    if (broker_->walled) {
      for (auto& entry : listing.entries) entry.body.clear();
    }
    return now(Reply{std::move(listing)});
  }

  asio::awaitable<Outcome> handle(Request::Approve r) {
    if (!control()) return now(refused(RefusalCode::NotAllowed));
    return now(decided(broker::handle_approve(*broker_, r.id)));
  }

  asio::awaitable<Outcome> handle(Request::Delete r) {
    if (!control()) return now(refused(RefusalCode::NotAllowed));
    return now(done(broker::handle_delete(*broker_, r.id)));
  }

  asio::awaitable<Outcome> handle(Request::SetAuto r) {
    if (!control()) return now(refused(RefusalCode::NotAllowed));
    if (r.on) return now(decided(broker::handle_set_auto_on(*broker_, r.session)));
    return now(done(broker::set_auto(*broker_, r.session, false)));
  }

  asio::awaitable<Outcome> handle(Request::Resume r) {
    if (!control()) return now(refused(RefusalCode::NotAllowed));
    return now(decided(broker::handle_resume(*broker_, r.session)));
  }

  asio::awaitable<Outcome> handle(Request::DeleteOutgoing r) {
    if (!control()) return now(refused(RefusalCode::NotAllowed));
    return now(done(broker::handle_delete_outgoing(*broker_, r.id)));
  }

  asio::awaitable<Outcome> handle(Request::Notices) {
    if (!control()) return now(refused(RefusalCode::NotAllowed));
    return now(Reply{Reply::Notices{broker::handle_notices(*broker_)}});
  }

  asio::awaitable<Outcome> handle(Request::Usage) {
    if (!control()) return now(refused(RefusalCode::NotAllowed));
    return now(Reply{broker::handle_usage(*broker_)});
  }

  asio::awaitable<Outcome> handle(Request::LinkUp r) {
    if (!control()) return now(refused(RefusalCode::NotAllowed));
    if (auto refusal = broker::handle_link_up(*broker_, std::move(r.up))) return now(refused(*refusal));
    return now(Reply{Reply::Done{}});
  }

  asio::awaitable<Outcome> handle(Request::Watch) {
    if (!control()) co_return refused(RefusalCode::NotAllowed);
    co_await watch();
    co_return StreamEnded{};
  }

  asio::awaitable<Outcome> handle(Request::Link) {
    if (!control() || !broker_->link) co_return refused(RefusalCode::NotAllowed);
    co_await link_stream();
    co_return StreamEnded{};
  }

  asio::awaitable<Outcome> handle(Request::AskAbout r) {
    if (!control() || !broker_->walled) co_return refused(RefusalCode::NotAllowed);
    co_return co_await ask(std::move(r.what), r.may_answer_elsewhere);
  }

  // The reply of an operation that is done, asks the person, or refuses.
  static Reply decided(const std::expected<broker::Decision, RefusalCode>& outcome) {
    if (!outcome) return refused(outcome.error());
    if (*outcome == broker::Decision::AskedPerson) return Reply{Reply::AskedPerson{}};
    return Reply{Reply::Done{}};
  }

  static Reply done(const std::expected<void, RefusalCode>& outcome) {
    if (!outcome) return refused(outcome.error());
    return Reply{Reply::Done{}};
  }

  // Every event of the broker from the moment of subscribing, after `done`.
  asio::awaitable<void> watch() {
    auto events = broker_->events.subscribe();
    const Reply done{Reply::Done{}};
    if (auto written = co_await write_reply(writer_, done); !written) co_return;
    std::array<char, kStreamScratch> scratch;
    for (;;) {
      auto step = co_await select_watch(events, reader_, scratch);
      std::optional<Reply> line;
      if (auto* event = std::get_if<protocol::BridgeEvent>(&step)) {
        line = Reply{Reply::Event{std::move(*event)}};
      } else if (std::holds_alternative<async::Lagged>(step)) {
        line = Reply{Reply::Event{protocol::BridgeEvent{protocol::BridgeEvent::Lagged{}}}};
      } else if (std::holds_alternative<BytesRead>(step)) {
        continue;
      } else {
        co_return;  // the broadcast closed, or the client's end
      }
      if (auto written = co_await write_reply(writer_, *line); !written) co_return;
    }
  }

  // The frames for other computers, after `done`, until a newer link helper
  // takes over and what was queued for this one is written.
  asio::awaitable<void> link_stream() {
    // Copies of the handle share the port; attaching needs one of its own.
    link::LinkHandle port = *broker_->link;
    auto frames = port.attach();
    const Reply done{Reply::Done{}};
    if (auto written = co_await write_reply(writer_, done); !written) co_return;
    std::array<char, kStreamScratch> scratch;
    for (;;) {
      auto step = co_await select_link(frames, reader_, scratch);
      if (auto* down = std::get_if<link::LinkDown>(&step)) {
        const Reply line{Reply::LinkDown{std::move(*down)}};
        if (auto written = co_await write_reply(writer_, line); !written) co_return;
      } else if (!std::holds_alternative<BytesRead>(step)) {
        co_return;
      }
    }
  }

  // The person's answer within the ask wait; no answer in time, or none at
  // all, is a no given nowhere else.
  asio::awaitable<Reply> ask(protocol::AppAsk what, bool may_answer_elsewhere) {
    auto answer = broker::handle_ask_about(*broker_, std::move(what), may_answer_elsewhere);
    asio::steady_timer timer(co_await asio::this_coro::executor, options_.ask_wait);
    co_await (answer.wait_ready() || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (auto given = answer.try_receive()) co_return Reply{Reply::Answered{given->yes, given->elsewhere}};
    {
      // Out of time: this receiver goes, and with it its waiter in the
      // broker, so that unanswered asks do not pile up.
      auto gone = std::move(answer);
    }
    std::erase_if(*broker_->asks.lock(), [](const auto& waiter) { return waiter.second.receiver_gone(); });
    co_return Reply{Reply::Answered{false, false}};
  }

  std::shared_ptr<broker::Broker> broker_;
  transport::LineReader& reader_;
  Socket& writer_;
  const Role role_;
  const std::uint64_t number_;
  const ServeOptions options_;
  std::optional<std::string> registered_;
};

}  // namespace

asio::awaitable<void> serve_requests(std::shared_ptr<broker::Broker> broker, transport::LineReader& reader,
                                     Socket& writer, Role role, ServeOptions options) {
  auto permit = broker->requests.try_acquire();
  if (!permit) co_return;
  const Reply welcome{Reply::Welcome{role}};
  if (auto written = co_await write_reply(writer, welcome); !written) co_return;
  const std::uint64_t number = broker->next_connection.fetch_add(1);
  Connection connection(broker, reader, writer, role, number, options);

  for (;;) {
    auto read = co_await transport::read_line(reader, transport::REQUEST_LINE_MAX);
    std::optional<Reply> reply;
    if (auto* line = std::get_if<transport::LineRead::Line>(&read.outcome)) {
      auto request = protocol::read_request(line->bytes);
      if (!request) {
        reply = refused(RefusalCode::BadRequest);
      } else {
        auto outcome = co_await connection.serve(std::move(*request));
        if (std::holds_alternative<StreamEnded>(outcome)) co_return;
        reply = std::move(std::get<Reply>(outcome));
      }
    } else if (std::holds_alternative<transport::LineRead::TooLong>(read.outcome)) {
      reply = refused(RefusalCode::TooLong);
    } else {
      break;  // the end of the input, or a failed read
    }
    // The write returns once the client has read the whole line.
    if (auto written = co_await write_reply(writer, *reply); !written) {
      connection.undelivered(*reply);
      break;
    }
    connection.delivered(*reply);
  }
  connection.closed();
}

}  // namespace bridge::local
