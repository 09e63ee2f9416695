#pragma once
// Time-outs as `op || timer`: the losing side is cancelled through its cancellation slot.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <variant>

#include "platform/async/async.h"

namespace async {

// Runs op; when it has not finished after d it is cancelled and nullopt (void: false)
// comes back.
template <class T>
auto try_with_timeout(Awaitable<T> op, Duration d)
    -> Awaitable<std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>> {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if constexpr (std::is_void_v<T>) {
    co_return r.index() == 0;
  } else {
    if (r.index() == 1) co_return std::nullopt;
    co_return std::optional<T>(std::move(std::get<0>(r)));
  }
}

// As try_with_timeout, but throws TimedOut when the time ran out.
template <class T>
Awaitable<T> with_timeout(Awaitable<T> op, Duration d) {
  auto r = co_await try_with_timeout(std::move(op), d);
  if constexpr (std::is_void_v<T>) {
    if (!r) throw TimedOut();
  } else {
    if (!r) throw TimedOut();
    co_return std::move(*r);
  }
}

}  // namespace async
