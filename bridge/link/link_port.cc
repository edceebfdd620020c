#include "bridge/link/link_port.h"

#include <utility>

#include "bridge/util/text.h"

namespace bridge::link {

namespace {

// The already complete result of `Link::send`.
asio::awaitable<void> done() { co_return; }

}  // namespace

LinkHandle::LinkHandle(Serial serial) : serial_(std::move(serial)), state_(std::make_shared<State>()) {}

void LinkHandle::update(Serial own_serial, std::vector<LinkComputer> computers, std::optional<Serial> in_control) {
  for (auto& c : computers) c.name = text::display_name(c.name);
  std::lock_guard lock(state_->mutex);
  state_->own_serial = std::move(own_serial);
  state_->computers = std::move(computers);
  state_->in_control = std::move(in_control);
}

void LinkHandle::post(LinkDown down) const {
  std::lock_guard lock(state_->mutex);
  if (state_->sender) state_->sender->send(std::move(down));
}

async::QueueReceiver<LinkDown> LinkHandle::attach() {
  auto [sender, receiver] = async::make_queue<LinkDown>();
  std::optional<async::QueueSender<LinkDown>> replaced(std::move(sender));
  {
    std::lock_guard lock(state_->mutex);
    state_->sender.swap(replaced);
  }
  // `replaced` now holds the earlier helper's sending end. It is released on
  // return, outside the lock, which closes that helper's queue once it has
  // taken what was on it.
  return std::move(receiver);
}

std::optional<LinkComputer> LinkHandle::find_computer(const Serial& serial) const {
  std::lock_guard lock(state_->mutex);
  for (const auto& c : state_->computers) {
    if (c.serial == serial) return c;
  }
  return std::nullopt;
}

Serial LinkHandle::own_serial() const {
  std::lock_guard lock(state_->mutex);
  return state_->own_serial ? *state_->own_serial : serial_;
}

std::optional<LinkComputer> LinkHandle::controller() const {
  std::optional<Serial> in_control;
  {
    std::lock_guard lock(state_->mutex);
    in_control = state_->in_control;
  }
  if (!in_control) return std::nullopt;
  // The lock was let go, so the row may come from a newer list.
  auto row = find_computer(*in_control);
  if (!row || !row->connected || row->over_internet || row->marked) return std::nullopt;
  return row;
}

std::vector<LinkedComputer> LinkHandle::computers() const {
  std::lock_guard lock(state_->mutex);
  std::vector<LinkedComputer> rows;
  rows.reserve(state_->computers.size());
  for (const auto& c : state_->computers) {
    rows.push_back({c.serial, text::display_name(c.name), c.connected, c.over_internet});
  }
  return rows;
}

asio::awaitable<void> LinkHandle::send(const Serial& to, std::string kind, std::string body) {
  post(LinkDown{LinkDown::Send{to, std::move(kind), std::move(body)}});
  return done();
}

bool LinkHandle::is_marked(const Serial& serial) const {
  auto row = find_computer(serial);
  return row ? row->marked : true;
}

}  // namespace bridge::link
