// Completion token for coroutines that take errors as values: co_await op(asTuple)
// yields a tuple whose first element is the error_code.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavra {

inline constexpr auto asTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace kavra
