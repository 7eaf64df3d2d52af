// Namespace paperloom_lib::commands::mcp_server, the path its callers name; it lives in app/mcp/.
#include "app/mcp/server.h"

#include <atomic>
#include <cstdlib>
#include <utility>
#include <variant>

#include "app/keychain/secret_store.h"
#include "app/mcp/waiting_call.h"
#include "app/servers/http.h"
#include "app/settings/settings.h"
#include "core/log.h"

namespace paperloom_lib::commands::mcp_server {

namespace {

constexpr std::string_view kTarget = "paperloom_lib::commands::mcp_server";
constexpr std::string_view kAddress = "127.0.0.1";

using servers::ExchangePtr;
using servers::Request;
using servers::Response;

// Accepts a value only when the whole text is a non-negative decimal number. Unset, empty, "80a"
// and "-1" all give nothing, so the caller's default stays.
std::optional<long> env_number(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 0) return std::nullopt;
  return n;
}

}  // namespace

// What one successful start() leaves behind. The stopped flag is shared with the McpState held by
// the route handlers, so setting it here is seen by a tool call already under way.
struct McpServer::Running {
  std::unique_ptr<servers::Server> server;
  std::shared_ptr<std::atomic<bool>> stopped;
  std::uint16_t port = 0;
};

McpSettings McpSettings::from_environment() {
  McpSettings s;
  // The bound keeps the cast from wrapping: 65535 is taken, while 70000 is ignored and leaves the
  // default. 0 is accepted and lets the system choose a port.
  if (auto p = env_number("PAPERLOOM_MCP_PORT"); p && *p < 65536) s.port = static_cast<std::uint16_t>(*p);
  if (auto w = env_number("PAPERLOOM_MCP_CALL_WAIT_MS")) s.call_wait = std::chrono::milliseconds(*w);
  return s;
}

TokenStore TokenStore::keychain() {
  TokenStore t;
  t.read = [] { return secret_store::store::get(kTokenKey); };
  t.write = [](const std::string& value) { return secret_store::store::set(kTokenKey, value); };
  return t;
}

McpServer::McpServer(McpSettings s, TokenStore st) : settings(s), store(std::move(st)) {}

// By now the weak pointers held by handlers and callbacks no longer lock, so they cannot reach the
// object while stop() answers the waiting calls and drains the server.
McpServer::~McpServer() { stop(*this); }

// ---- token -----------------------------------------------------------------------------

Result<std::string> ensure_token(McpServer& server, const AppPaths& paths) {
  // Held across the read, the decision and the write, so two callers at once cannot each create a
  // token and overwrite the other's.
  std::lock_guard ops(server.token_ops_mu);
  if (auto stored = server.store.read(); stored && !stored->empty()) return *stored;
  auto settings = settings::read_settings(paths);
  if (settings.mcp_token && !settings.mcp_token->empty()) {
    const std::string taken = *settings.mcp_token;
    // The write comes before the settings copy is cleared. If it fails, the function returns here
    // and the token is still in the settings file for the next attempt.
    PL_TRY(server.store.write(taken));
    // The keychain holds it now; the settings file must not keep a copy in the clear.
    auto cleared = settings::update_settings(paths, [](settings::AppSettings& s) {
      if (!s.mcp_token) return false;
      s.mcp_token.reset();
      return true;
    });
    if (!cleared) return std::unexpected(std::move(cleared.error()));
    return taken;
  }
  std::string fresh = new_token();
  PL_TRY(server.store.write(fresh));
  return fresh;
}

// Copies the token into server.token, the value require_bearer compares with, so requests are
// checked without a trip to the store.
Result<std::string> token_in_force(McpServer& server, const AppPaths& paths) {
  auto token = ensure_token(server, paths);
  if (!token) return std::unexpected(std::move(token.error()));
  std::lock_guard lock(server.token_mu);
  server.token = *token;
  return *token;
}

Result<std::string> regenerate_token(McpServer& server) {
  std::lock_guard ops(server.token_ops_mu);
  std::string fresh = new_token();
  // The store is written before the copy in memory changes, so a failed write leaves the old token
  // in force. After success the next request must carry the new one, with no restart of the
  // server.
  PL_TRY(server.store.write(fresh));
  {
    std::lock_guard lock(server.token_mu);
    server.token = fresh;
  }
  return fresh;
}

// ---- requests --------------------------------------------------------------------------

namespace {

// The state shared by the route handlers. Its server pointer is weak because the McpServer owns
// the running server, whose routes own this state; a strong pointer would close that cycle and
// keep the object alive.
struct McpState {
  std::weak_ptr<McpServer> server;
  EmitToMain emit;
  std::string version;
  std::shared_ptr<std::atomic<bool>> stopped;
};

// Takes the entry out when it is still this call's.
void forget(McpServer& server, const std::string& id, const std::shared_ptr<WaitingCall>& call) {
  std::lock_guard lock(server.pending_mu);
  auto it = server.pending.find(id);
  // A missing entry is normal here: deliver_result or stop may have taken it out first.
  if (it != server.pending.end() && it->second == call) server.pending.erase(it);
}

// Returns nothing to let the request through and an empty 401 otherwise: server gone, no token in
// force, no bearer header, or a different token. The token is copied under the lock and compared
// after its release.
std::optional<Response> require_bearer(const std::weak_ptr<McpServer>& weak, const Request& req) {
  auto server = weak.lock();
  if (!server) return Response::empty(401);
  std::optional<std::string> stored;
  {
    std::lock_guard lock(server->token_mu);
    stored = server->token;
  }
  if (!stored || stored->empty()) return Response::empty(401);
  auto presented = presented_bearer(req);
  if (!presented || !same_token(*presented, *stored)) return Response::empty(401);
  return std::nullopt;
}

// A request that names an origin other than the program's own pages was sent
// by a web page: refused before its token is looked at, whatever it holds, so
// no page can run a tool even with a token it came by.
std::optional<Response> own_origin_only(const std::string& own, const Request& req) {
  auto origin = req.header("origin");
  // A request without an Origin header goes on to the bearer check. The comparison is of the whole
  // text, so the same host with another port is refused.
  if (origin && *origin != own) return Response::empty(403);
  return std::nullopt;
}

// Checks the tool name, registers a waiting call under a fresh id and emits the call to the page.
// The answer comes later, from deliver_result, the time-out or stop(), so this returns with the
// exchange still open unless a step fails.
void call_tool(const McpState& st, const std::shared_ptr<McpServer>& server, Json id, const Json& params,
               ExchangePtr x) {
  const Json* name_value = nullptr;
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end()) name_value = &*it;
  }
  if (!name_value || !name_value->is_string() || name_value->get_ref<const std::string&>().empty()) {
    return x->respond(rpc_error(std::move(id), -32602, "Missing tool name"));
  }
  const std::string name = name_value->get<std::string>();
  Json arguments = Json::object();
  // A non-null name_value has already shown that params is an object. Missing arguments reach the
  // page as {}, while present ones are passed on unchanged, whatever their type.
  if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
  // The client's JSON-RPC id cannot serve as the key, since two clients may use the same one and
  // it may be any JSON value.
  const std::string call_id = new_token();
  bool known = false;
  {
    std::lock_guard lock(server->catalog_mu);
    for (const auto& t : server->catalog) {
      if (t.name == name) {
        known = true;
        break;
      }
    }
  }
  if (!known) return x->respond(rpc_error(std::move(id), -32602, "Unknown tool: " + name));

  std::weak_ptr<McpServer> weak = server;
  // The callback holds the server weakly, so a waiting call does not prolong its life. If the
  // server is gone, the client still gets the time-out answer.
  auto call = WaitingCall::start(id, x, server->settings.call_wait, [weak, call_id](const std::shared_ptr<WaitingCall>& c) {
    if (auto s = weak.lock()) forget(*s, call_id, c);
    c->finish(tool_result(c->rpc_id(), true, kTimedOut));
  });
  bool full = false;
  {
    std::lock_guard lock(server->pending_mu);
    // The size check and the insertion share one lock, so parallel calls cannot exceed the limit
    // together. With a limit of 2, the third call is refused.
    if (server->pending.size() >= server->settings.max_waiting) {
      full = true;
    } else {
      server->pending.emplace(call_id, call);
    }
  }
  if (full) {
    // Answered after pending_mu is released, and through the call rather than the exchange,
    // because the call has already been started.
    return call->finish(Response::text(503, "Too many tool calls are waiting for the app; try again later.\n"));
  }
  // A time-out shorter than the steps above must not leave its entry behind.
  if (call->done()) return forget(*server, call_id, call);
  // A client that leaves frees its place at once rather than after the wait.
  x->on_abandon([weak, call_id, call] {
    if (auto s = weak.lock()) forget(*s, call_id, call);
    call->drop();
  });
  // Works with the order in stop(), which sets the flag before it empties pending. A call entered
  // before the sweep is answered by it; one entered after finds the flag set here. Checking before
  // the insertion would let a call slip between the two.
  if (st.stopped->load()) {
    forget(*server, call_id, call);
    return call->finish(tool_result(id, true, kCancelled));
  }
  Json event = Json::object();
  event["id"] = call_id;
  event["name"] = name;
  event["arguments"] = std::move(arguments);
  // The entry is in pending before the event goes out, so a result that comes back at once finds
  // its call. An empty emit function counts as a failed delivery.
  Status emitted = st.emit ? st.emit(event) : Status(std::unexpected(paperloom_core::Error::msg("no page")));
  if (!emitted) {
    paperloom_core::log::warn(kTarget, "MCP tool call could not reach the app", {{"error", emitted.error().display()}});
    forget(*server, call_id, call);
    call->finish(tool_result(id, true, kBridgeUnavailable));
  }
}

void mcp_post(const McpState& st, const Request& req, ExchangePtr x) {
  auto server = st.server.lock();
  if (!server) return x->respond(Response::empty(503));
  auto read = read_message(req.body);
  if (auto* refusal = std::get_if<Response>(&read)) return x->respond(std::move(*refusal));
  auto& m = std::get<RpcMessage>(read);
  // A message without an id is a notification: it gets a bare 202 whatever its method, so a
  // tools/call without an id runs no tool.
  if (!m.id) return x->respond(Response::empty(202));
  Json id = std::move(*m.id);
  if (m.method == "initialize") return x->respond(rpc_ok(std::move(id), initialize_result(st.version)));
  if (m.method == "ping") return x->respond(rpc_ok(std::move(id), Json::object()));
  if (m.method == "tools/list") {
    Json tools = Json::array();
    {
      std::lock_guard lock(server->catalog_mu);
      for (const auto& t : server->catalog) tools.push_back(tool_to_mcp(t));
    }
    Json result = Json::object();
    result["tools"] = std::move(tools);
    return x->respond(rpc_ok(std::move(id), std::move(result)));
  }
  if (m.method == "tools/call") return call_tool(st, server, std::move(id), m.params, std::move(x));
  x->respond(rpc_error(std::move(id), -32601, "Method not found"));
}

}  // namespace

// ---- lifecycle -------------------------------------------------------------------------

Result<std::uint16_t> start(McpServer& server, const AppPaths& paths, EmitToMain emit, std::string version) {
  {
    std::lock_guard lock(server.shutdown_mu);
    // A second start returns the port in use and ignores its emit and version arguments.
    if (server.running) return server.running->port;
  }
  // The token is put in force before the port is bound; otherwise early requests would be refused
  // with 401 for want of a stored token.
  auto token = token_in_force(server, paths);
  if (!token) return std::unexpected(std::move(token.error()));
  auto state = std::make_shared<McpState>();
  // Needs a McpServer owned by a shared_ptr. Without one this pointer is empty and require_bearer
  // refuses each request that reaches it.
  state->server = server.weak_from_this();
  state->emit = std::move(emit);
  state->version = std::move(version);
  state->stopped = std::make_shared<std::atomic<bool>>(false);

  servers::Options o;
  o.address = std::string(kAddress);
  o.port = server.settings.port;
  o.body_limit = server.settings.body_limit;
  o.layers.push_back(servers::Layer{servers::loopback_only, nullptr});
  o.layers.push_back(servers::Layer{[own = server.settings.page_origin](const Request& r) { return own_origin_only(own, r); },
                                    nullptr});
  o.layers.push_back(servers::Layer{[weak = state->server](const Request& r) { return require_bearer(weak, r); }, nullptr});
  std::vector<servers::Route> routes;
  routes.push_back({"POST", "/mcp", [state](const Request& r, ExchangePtr x) { mcp_post(*state, r, std::move(x)); }});
  // GET is where an MCP client would ask for an event stream; 405 tells it that none is offered.
  routes.push_back({"GET", "/mcp", [](const Request&, ExchangePtr x) { x->respond(Response::empty(405)); }});
  auto bound = servers::serve(std::move(o), std::move(routes));
  if (!bound) {
    // The server's text is "bind <address>:<port>: <cause>"; the cause is what the user needs.
    std::string cause = bound.error().display();
    if (auto at = cause.find(": "); cause.starts_with("bind ") && at != std::string::npos) cause = cause.substr(at + 2);
    return std::unexpected(paperloom_core::Error::msg("Couldn't bind the MCP server to " + std::string(kAddress) + ":" +
                                                      std::to_string(server.settings.port) + ": " + cause));
  }
  auto running = std::make_shared<McpServer::Running>();
  // The port actually bound, which differs from the setting when that is 0.
  running->port = (*bound)->port();
  running->server = std::move(*bound);
  running->stopped = state->stopped;
  std::shared_ptr<McpServer::Running> previous;
  {
    std::lock_guard lock(server.shutdown_mu);
    // The lock was free during binding, so another start may have finished meanwhile. The later
    // one takes its place, and the earlier server is flagged and drained outside the lock.
    previous = std::exchange(server.running, running);
  }
  if (previous) {
    previous->stopped->store(true);
    previous->server->drain();
  }
  const std::string address = std::string(kAddress) + ":" + std::to_string(running->port);
  paperloom_core::log::info(kTarget, "MCP server listening on http://" + address + "/mcp");
  return running->port;
}

void stop(McpServer& server) {
  std::shared_ptr<McpServer::Running> running;
  {
    std::lock_guard lock(server.shutdown_mu);
    // Moving leaves server.running null, so is_running turns false at once and a repeated stop()
    // finds no server to drain.
    running = std::move(server.running);
  }
  if (running) {
    // Must come before pending is emptied, or a call_tool in progress could add an entry after the
    // sweep and still see the flag unset.
    running->stopped->store(true);
    paperloom_core::log::info(kTarget, "MCP server stopped");
  }
  std::map<std::string, std::shared_ptr<WaitingCall>> calls;
  {
    std::lock_guard lock(server.pending_mu);
    // Swapping empties the map in one step and lets the answers be sent without holding
    // pending_mu.
    calls.swap(server.pending);
  }
  for (auto& [id, call] : calls) call->finish(tool_result(call->rpc_id(), true, kCancelled));
  // After the answers: each connection writes its answer, then closes.
  if (running) running->server->drain();
}

bool is_running(McpServer& server) {
  std::lock_guard lock(server.shutdown_mu);
  return server.running != nullptr;
}

// While stopped, gives the configured port, or nothing for 0, since that number is not known until
// the system has picked one.
std::optional<std::uint16_t> port_in_force(McpServer& server) {
  std::lock_guard lock(server.shutdown_mu);
  if (server.running) return server.running->port;
  if (server.settings.port == 0) return std::nullopt;
  return server.settings.port;
}

// Replaces the whole list; the next tools/list or tools/call sees it, while calls already waiting
// are unaffected.
void set_catalog(McpServer& server, std::vector<McpToolMeta> catalog) {
  std::lock_guard lock(server.catalog_mu);
  server.catalog = std::move(catalog);
}

void deliver_result(McpServer& server, const std::string& id, bool ok, std::string payload) {
  std::shared_ptr<WaitingCall> call;
  {
    std::lock_guard lock(server.pending_mu);
    auto it = server.pending.find(id);
    // A result for an unknown id is dropped: the call may have timed out, been abandoned or been
    // cancelled, or its result may have been delivered before.
    if (it == server.pending.end()) return;
    call = std::move(it->second);
    server.pending.erase(it);
  }
  // The flag is inverted on the way: ok = true becomes isError false. The answer carries the
  // JSON-RPC id kept by the call, not the id used as the key.
  call->finish(tool_result(call->rpc_id(), !ok, payload));
}

std::size_t waiting_calls(McpServer& server) {
  std::lock_guard lock(server.pending_mu);
  // A snapshot: calls may be added or answered as soon as the lock is released.
  return server.pending.size();
}

}  // namespace paperloom_lib::commands::mcp_server
