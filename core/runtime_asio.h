// Direct access to the runtime's Boost.Asio objects, for servers and timers.
#pragma once

#include <boost/asio/io_context.hpp>

namespace paperloom_core::runtime {

boost::asio::io_context& io();

}  // namespace paperloom_core::runtime
