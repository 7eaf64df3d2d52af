// Direct access to the runtime's Boost.Asio objects, for servers and timers.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace paperloom_core::runtime {

boost::asio::io_context& io();
boost::asio::thread_pool& blocking_pool();

}  // namespace paperloom_core::runtime
