// Completion token for coroutines that take errors as values: co_await op(asTuple)
// yields a tuple whose first element is the error_code. Asio 1.22 keeps as_tuple under
// experimental; it is the token alone, not the experimental channels.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace kavra {

inline constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace kavra
