// Namespace paperloom_lib::commands::mcp_server, the path its callers name; it lives in app/mcp/.
#include "app/mcp/waiting_call.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/runtime_asio.h"

namespace paperloom_lib::commands::mcp_server {

struct WaitingCall::Timer {
  boost::asio::steady_timer t;
  explicit Timer(std::chrono::milliseconds wait)
      : t(boost::asio::make_strand(paperloom_core::runtime::io()), wait) {}
};

WaitingCall::~WaitingCall() = default;

std::shared_ptr<WaitingCall> WaitingCall::start(paperloom_core::json::Json rpc_id, servers::ExchangePtr exchange,
                                                std::chrono::milliseconds wait,
                                                std::function<void(const std::shared_ptr<WaitingCall>&)> timed_out) {
  std::shared_ptr<WaitingCall> call(new WaitingCall());
  call->rpc_id_ = std::move(rpc_id);
  call->exchange_ = std::move(exchange);
  call->timer_ = std::make_unique<Timer>(wait);
  // Armed here, before the call is known to anyone who could cancel it.
  call->timer_->t.async_wait([call, timed_out = std::move(timed_out)](const boost::system::error_code& ec) {
    if (ec || call->done()) return;
    timed_out(call);
  });
  return call;
}

void WaitingCall::cancel_timer() {
  // The timer belongs to its strand; the cancel runs there.
  boost::asio::post(timer_->t.get_executor(), [self = shared_from_this()] { self->timer_->t.cancel(); });
}

void WaitingCall::finish(servers::Response response) {
  if (!claim()) return;
  cancel_timer();
  auto x = std::move(exchange_);
  if (x) x->respond(std::move(response));
}

void WaitingCall::drop() {
  if (!claim()) return;
  cancel_timer();
  exchange_.reset();
}

}  // namespace paperloom_lib::commands::mcp_server
