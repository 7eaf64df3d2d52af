// Namespace paperloom_lib::commands::mcp_server, the path its callers name; it lives in app/mcp/.
// One tool call of a loopback MCP server that waits for the page: it holds the
// client's exchange and a timer, no thread. The first of the answer, the time-out,
// the server's stop and the client's leaving claims it; only that one answers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "app/servers/http.h"
#include "core/json/read.h"

namespace paperloom_lib::commands::mcp_server {

class WaitingCall : public std::enable_shared_from_this<WaitingCall> {
 public:
  // `timed_out` runs on a runtime thread when the wait ends unanswered; it takes
  // the call out of its table and answers it.
  static std::shared_ptr<WaitingCall> start(paperloom_core::json::Json rpc_id, servers::ExchangePtr exchange,
                                            std::chrono::milliseconds wait,
                                            std::function<void(const std::shared_ptr<WaitingCall>&)> timed_out);
  ~WaitingCall();

  const paperloom_core::json::Json& rpc_id() const { return rpc_id_; }
  bool done() const { return done_; }
  // Answers the client (once).
  void finish(servers::Response response);
  // Ends the wait without an answer (the client has left).
  void drop();

 private:
  struct Timer;
  WaitingCall() = default;
  bool claim() { return !done_.exchange(true); }
  void cancel_timer();

  paperloom_core::json::Json rpc_id_;
  servers::ExchangePtr exchange_;
  std::unique_ptr<Timer> timer_;
  std::atomic<bool> done_{false};
};

}  // namespace paperloom_lib::commands::mcp_server
