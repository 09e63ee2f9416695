// The machine event stream: every open page gets every line, through a bounded queue of its own.
#include "common/json_text.h"
#include "views/CutSerialView/CutSerialView.h"
#include "views/CutSerialView/internal.h"

namespace views::CutSerialView {

namespace {
std::shared_ptr<EventQueue>& queue_slot() {
  static auto* q = new std::shared_ptr<EventQueue>();  // outlives reader threads at exit
  return *q;
}
}  // namespace

std::size_t EventQueue::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return items_.size();
}

std::size_t EventQueue::bytes() const {
  std::lock_guard<std::mutex> g(mu_);
  return bytes_;
}

bool EventQueue::pop_oldest() {
  std::lock_guard<std::mutex> g(mu_);
  if (items_.empty()) return false;
  bytes_ -= items_.front().size();
  items_.pop_front();
  return true;
}

bool EventQueue::try_push(std::string line) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (items_.size() >= capacity_ || bytes_ + line.size() > max_bytes_) return false;
    bytes_ += line.size();
    items_.push_back(std::move(line));
  }
  notify();
  return true;
}

void EventQueue::push_drop_oldest(std::string line) {
  {
    std::lock_guard<std::mutex> g(mu_);
    while (!items_.empty() && (items_.size() >= capacity_ || bytes_ + line.size() > max_bytes_)) {
      bytes_ -= items_.front().size();
      items_.pop_front();
    }
    bytes_ += line.size();
    items_.push_back(std::move(line));
  }
  notify();
}

std::optional<std::string> EventQueue::try_pop() {
  std::lock_guard<std::mutex> g(mu_);
  if (items_.empty()) return std::nullopt;
  std::string v = std::move(items_.front());
  bytes_ -= v.size();
  items_.pop_front();
  return v;
}

std::vector<std::string> EventQueue::snapshot() const {
  std::lock_guard<std::mutex> g(mu_);
  return {items_.begin(), items_.end()};
}

void EventQueue::clear() {
  std::lock_guard<std::mutex> g(mu_);
  items_.clear();
  bytes_ = 0;
}

// Waiters live on the loop; a push from another thread wakes them through the loop. One
// wake-up at a time is due: it hands on every line pushed until it runs and wakes every
// waiter (one that finds nothing left waits again).
void EventQueue::notify() {
  std::weak_ptr<EventQueue> self = weak_from_this();
  detail::post_once(notify_due_, [self] {
    auto q = self.lock();
    if (!q) return;
    if (q->listener_) q->listener_(*q);
    auto waiters = std::exchange(q->waiters_, {});
    for (auto& w : waiters)
      if (!w->woken()) w->wake();
  });
}

async::Awaitable<std::optional<std::string>> EventQueue::pop_for(async::Duration timeout) {
  auto deadline = async::Clock::now() + timeout;
  for (;;) {
    if (auto v = try_pop()) co_return v;
    auto left = deadline - async::Clock::now();
    if (left <= async::Duration::zero()) co_return std::nullopt;
    auto w = std::make_shared<async::detail::Waiter>();
    waiters_.push_back(w);
    auto res = co_await w->wait(left);
    std::erase(waiters_, w);
    if (res == async::detail::Waiter::Result::Cancelled) throw async::Cancelled();
  }
}

namespace {

// Every open stream has a queue of its own and gets every line pushed while it is open;
// with no stream open the lines wait in the response queue for the next one. Loop only.
std::vector<std::shared_ptr<EventQueue>>& stream_clients() {
  static std::vector<std::shared_ptr<EventQueue>> clients;
  return clients;
}

void fan_out(EventQueue& shared) {
  auto& clients = stream_clients();
  if (clients.empty()) return;
  while (auto line = shared.try_pop())
    for (auto& c : clients) c->push_drop_oldest(*line);
}

}  // namespace

std::shared_ptr<EventQueue> response_queue() { return std::atomic_load(&queue_slot()); }

std::shared_ptr<EventQueue> ensure_response_queue() {
  auto q = response_queue();
  if (!q) {
    q = std::make_shared<EventQueue>(_MAX_QUEUE);
    q->set_loop_listener(fan_out);
    std::atomic_store(&queue_slot(), q);
  }
  return q;
}

void push_event_line(const std::string& line) {
  try {
    if (auto q = response_queue()) q->try_push(line);  // full: the new line is lost
  } catch (...) {
  }
}

void detail::reset_queue_for_tests() { std::atomic_store(&queue_slot(), std::shared_ptr<EventQueue>()); }

namespace {

const std::string kRetry = "retry: 2000\n\n";
const std::string kKeepalive = ": keepalive\n\n";

// Removes a stream's queue from the clients however the stream ends.
struct StreamSubscription {
  std::shared_ptr<EventQueue> queue;
  explicit StreamSubscription(std::shared_ptr<EventQueue> q) : queue(std::move(q)) {
    stream_clients().push_back(queue);
  }
  StreamSubscription(const StreamSubscription&) = delete;
  StreamSubscription& operator=(const StreamSubscription&) = delete;
  ~StreamSubscription() { std::erase(stream_clients(), queue); }
};

http::Awaitable<void> stream_events(http::SseWriter& w) {
  co_await w.send(kRetry);
  auto shared = ensure_response_queue();
  StreamSubscription sub(std::make_shared<EventQueue>(_MAX_QUEUE));
  fan_out(*shared);  // lines kept while no stream was open
  auto q = sub.queue;
  for (;;) {
    std::optional<std::string> line;
    try {
      line = co_await q->pop_for(timings().keepalive);
    } catch (...) {
      co_return;
    }
    if (!line) {
      co_await w.send(kKeepalive);
      continue;
    }
    std::string event = "data: " + json_text::dumps(Json{{"line", *line}}) + "\n\n";
    try {
      co_await w.send(event);
    } catch (...) {
      co_return;  // the browser left; other streams have had the same lines
    }
  }
}

}  // namespace

http::Awaitable<http::Response> events(http::Request&) {
  http::Response r = http::Response::sse(stream_events);
  r.header("Content-Type", "text/event-stream");
  r.header("Cache-Control", "no-cache");
  r.header("X-Accel-Buffering", "no");
  r.header("Connection", "keep-alive");
  co_return r;
}

}  // namespace views::CutSerialView
