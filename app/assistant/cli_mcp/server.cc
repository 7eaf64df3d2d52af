// Namespace paperloom_lib::commands::cli_mcp, the path its callers name; it lives in app/assistant/cli_mcp/.
#include "app/assistant/cli_mcp/server.h"

#include <cstdlib>
#include <map>
#include <variant>

#include "app/mcp/messages.h"
#include "app/mcp/waiting_call.h"
#include "core/json/output.h"
#include "core/log.h"

namespace paperloom_lib::commands::cli_mcp {

namespace json = paperloom_core::json;
using mcp_server::WaitingCall;
using servers::ExchangePtr;
using servers::Request;
using servers::Response;

namespace {

constexpr std::string_view kTarget = "paperloom_lib::commands::cli_mcp";

// What the server keeps of an open turn. call_sender and connected are the same objects the turn's
// TurnTools holds, so a call put here comes out there, and a flag set here is read there. The
// entry is shared, so a request already under way can go on using it after the turn has left the
// map.
struct TurnEntry {
  std::vector<Json> mcp_tools;
  std::shared_ptr<CallQueue> call_sender;
  std::shared_ptr<std::atomic<bool>> connected;
};

// A tool call whose HTTP exchange is still open. turn_token ties it to its turn, which lets
// ~TurnTools pick its own calls out of the one map the turns share.
struct Pending {
  std::string turn_token;
  std::shared_ptr<WaitingCall> call;
};

// The process-wide state: the server, its turns and the calls that wait.
struct State {
  std::mutex port_mu;  // held while the first turn starts the server
  std::optional<std::uint16_t> port;
  std::unique_ptr<servers::Server> server;
  std::string version;

  std::mutex turns_mu;
  std::map<std::string, std::shared_ptr<TurnEntry>> turns;

  std::mutex pending_mu;
  std::map<std::string, Pending> pending;
};

// The object is never deleted, so no static destructor can take the maps and mutexes away from a
// request that is still being served while the process exits.
State& state() {
  static State* s = new State();  // serving until the process ends
  return *s;
}

// Erases the entry only if it still belongs to this very call, and does nothing when it is already
// gone. The timer, a departed client and a closed queue can therefore each call it without knowing
// which came first.
void forget(const std::string& id, const std::shared_ptr<WaitingCall>& call) {
  auto& st = state();
  std::lock_guard lock(st.pending_mu);
  auto it = st.pending.find(id);
  if (it != st.pending.end() && it->second.call == call) st.pending.erase(it);
}

std::optional<std::pair<std::string, std::shared_ptr<TurnEntry>>> turn_for(const Request& req) {
  auto presented = mcp_server::presented_bearer(req);
  if (!presented) return std::nullopt;
  auto& st = state();
  std::lock_guard lock(st.turns_mu);
  // Every stored token is compared in full, so the time taken tells nothing of a near miss.
  std::optional<std::pair<std::string, std::shared_ptr<TurnEntry>>> found;
  for (const auto& [token, entry] : st.turns) {
    // The comparison stands left of !found so that it still runs for the tokens after a match;
    // swapped, the loop would do less work once it had found the turn.
    if (mcp_server::same_token(*presented, token) && !found) found.emplace(token, entry);
  }
  return found;
}

Json initialize_result() {
  Json out = Json::object();
  out["capabilities"] = Json{{"tools", Json::object()}};
  out["protocolVersion"] = std::string(mcp_server::kProtocolVersion);
  out["serverInfo"] = Json{{"name", "orvanta"}, {"version", state().version}};
  return out;
}

// Registers the call under a fresh id, hands it to the chat turn's queue and returns without an
// answer. The answer comes later from ai_chat_tool_result, the timer or the end of the turn,
// whichever takes the call first.
void call(const std::string& token, const TurnEntry& turn, Json id, const Json& params, ExchangePtr x) {
  std::string name;
  Json arguments = Json::object();
  // A missing or non-string name stays empty and is refused below as an unknown tool. Absent
  // arguments become {}, while an explicit null is passed on as null.
  if (params.is_object()) {
    if (auto n = params.find("name"); n != params.end() && n->is_string()) name = n->get<std::string>();
    if (auto a = params.find("arguments"); a != params.end()) arguments = *a;
  }
  bool offered = false;
  // Only the caller's own turn is searched, so another turn's tool gets the same answer as a name
  // that exists nowhere.
  for (const auto& t : turn.mcp_tools) {
    if (t["name"] == name) {
      offered = true;
      break;
    }
  }
  if (!offered) return x->respond(mcp_server::rpc_error(std::move(id), -32602, "Unknown tool: " + name));
  const std::string call_id = "cli_" + mcp_server::new_token();
  // The timer runs from here, before the call is in the pending map. Its callback takes the entry
  // out first and then answers, so the place is free by the time the agent reads the timeout.
  auto waiting = WaitingCall::start(id, x, settings().call_wait, [call_id](const std::shared_ptr<WaitingCall>& c) {
    forget(call_id, c);
    c->finish(tool_result(c->rpc_id(), true, kTimedOut));
  });
  auto& st = state();
  {
    std::lock_guard lock(st.pending_mu);
    // Size check and insertion share one lock, so calls arriving together cannot all slip under
    // the cap. With max_waiting at 2 and two calls waiting, the third gets 503 and never enters
    // the map.
    if (st.pending.size() >= settings().max_waiting) {
      waiting->finish(Response::text(503, "Too many tool calls are waiting for the app; try again later.\n"));
      return;
    }
    st.pending.emplace(call_id, Pending{token, waiting});
  }
  // With a very short wait the timer may have fired before the insertion and found nothing to
  // forget; the entry just added would then take up a place for a call that is already answered.
  if (waiting->done()) return forget(call_id, waiting);
  // A client that leaves frees its place at once rather than after the wait.
  x->on_abandon([call_id, waiting] {
    forget(call_id, waiting);
    waiting->drop();
  });
  // put fails when the turn closed its queue after the token was looked up. Nobody would take the
  // call any more, so it is answered here instead of running into the timeout.
  if (!turn.call_sender->put(InlineCall{call_id, name, std::move(arguments)})) {
    forget(call_id, waiting);
    waiting->finish(tool_result(id, true, kTurnEnded));
  }
}

// The token is checked before the body is parsed, so a caller without a turn learns nothing about
// its message. Tool calls are the one branch that may leave the exchange open on return.
void handle(const Request& req, ExchangePtr x) {
  auto turn = turn_for(req);
  if (!turn) return x->respond(Response::empty(401));
  auto read = mcp_server::read_message(req.body);
  if (auto* refusal = std::get_if<Response>(&read)) return x->respond(std::move(*refusal));
  auto& m = std::get<mcp_server::RpcMessage>(read);
  // A message without an id is a notification, which JSON-RPC leaves unanswered, hence 202 and no
  // body. This precedes the look at the method, so an "initialize" without an id does not mark the
  // turn as connected.
  if (!m.id) return x->respond(Response::empty(202));
  Json id = std::move(*m.id);
  const TurnEntry& entry = *turn->second;
  if (m.method == "initialize") {
    entry.connected->store(true);
    return x->respond(mcp_server::rpc_ok(std::move(id), initialize_result()));
  }
  if (m.method == "ping") return x->respond(mcp_server::rpc_ok(std::move(id), Json::object()));
  if (m.method == "tools/list") {
    entry.connected->store(true);
    Json result = Json::object();
    result["tools"] = Json(entry.mcp_tools);
    return x->respond(mcp_server::rpc_ok(std::move(id), std::move(result)));
  }
  if (m.method == "tools/call") return call(turn->first, entry, std::move(id), m.params, std::move(x));
  x->respond(mcp_server::rpc_error(std::move(id), -32601, "Method not found"));
}

std::expected<std::uint16_t, std::string> start() {
  servers::Options o;
  o.address = "127.0.0.1";
  // Port 0 lets the system pick a free port; the number it chose is read back after binding.
  o.port = 0;
  o.body_limit = settings().body_limit;
  o.layers.push_back(servers::Layer{servers::loopback_only, nullptr});
  std::vector<servers::Route> routes;
  routes.push_back({"POST", "/mcp", [](const Request& r, ExchangePtr x) { handle(r, std::move(x)); }});
  routes.push_back({"GET", "/mcp", [](const Request&, ExchangePtr x) { x->respond(Response::empty(405)); }});
  auto bound = servers::serve(std::move(o), std::move(routes));
  if (!bound) {
    std::string cause = bound.error().display();
    if (auto at = cause.find(": "); cause.starts_with("bind ") && at != std::string::npos) cause = cause.substr(at + 2);
    return std::unexpected("Couldn't open a loopback port for the CLI's tools: " + cause);
  }
  const std::uint16_t port = (*bound)->port();
  state().server = std::move(*bound);
  paperloom_core::log::info(kTarget, "CLI tools endpoint listening on http://127.0.0.1:" + std::to_string(port) + "/mcp");
  return port;
}

// Translates one of the page's blocks into an MCP content part. Null means "leave it out": not an
// object, no string type, or a type other than text and image. A known type with a missing member
// is kept, with null in that member's place.
Json content_part(const Json& block) {
  if (!block.is_object()) return nullptr;
  auto type = block.find("type");
  if (type == block.end() || !type->is_string()) return nullptr;
  auto member = [&](const char* key) -> Json {
    auto it = block.find(key);
    return it == block.end() ? Json(nullptr) : *it;
  };
  Json part = Json::object();
  if (*type == "text") {
    part["text"] = member("text");
    part["type"] = "text";
    return part;
  }
  if (*type == "image") {
    part["data"] = member("dataBase64");
    part["mimeType"] = member("mediaType");
    part["type"] = "image";
    return part;
  }
  return nullptr;
}

}  // namespace

Settings& settings() {
  static Settings s = [] {
    Settings out;
    if (const char* v = std::getenv("PAPERLOOM_CLI_MCP_CALL_WAIT_MS"); v && *v) {
      char* end = nullptr;
      const long n = std::strtol(v, &end, 10);
      // The whole value must be a number: "250" gives 250 ms and "0" no wait at all, while "5s"
      // and "-1" leave the default of 600 s.
      if (*end == '\0' && n >= 0) out.call_wait = std::chrono::milliseconds(n);
    }
    return out;
  }();
  return s;
}

bool CallQueue::put(InlineCall call) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_.push_back(std::move(call));
  }
  cv_.notify_one();
  return true;
}

std::optional<InlineCall> CallQueue::next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // wait_for gives false when the limit passes with nothing queued. True with an empty queue means
  // it was closed, which the next line turns into nothing as well; callers tell the two apart with
  // closed().
  if (!cv_.wait_for(lock, limit, [&] { return !items_.empty() || closed_; })) return std::nullopt;
  if (items_.empty()) return std::nullopt;
  InlineCall c = std::move(items_.front());
  items_.pop_front();
  return c;
}

void CallQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    items_.clear();  // calls still queued are answered by the turn's end
  }
  cv_.notify_all();
}

bool CallQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

TurnTools::TurnTools(std::string token, std::shared_ptr<CallQueue> calls, std::shared_ptr<std::atomic<bool>> connected,
                     std::uint16_t port)
    : token_(std::move(token)), calls_(std::move(calls)), connected_(std::move(connected)), port_(port) {}

// The token goes first, so that later requests are refused before the waiting calls are collected.
TurnTools::~TurnTools() {
  auto& st = state();
  {
    std::lock_guard lock(st.turns_mu);
    st.turns.erase(token_);
  }
  std::vector<std::shared_ptr<WaitingCall>> ended;
  {
    std::lock_guard lock(st.pending_mu);
    for (auto it = st.pending.begin(); it != st.pending.end();) {
      if (it->second.turn_token == token_) {
        ended.push_back(std::move(it->second.call));
        it = st.pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Answered after pending_mu is released, so sending these replies does not hold up the calls of
  // other turns.
  for (auto& c : ended) c->finish(tool_result(c->rpc_id(), true, kTurnEnded));
  calls_->close();
}

Json tool_to_mcp(const ai_chat::ChatTool& tool) {
  Json out = Json::object();
  out["annotations"] = Json{{"readOnlyHint", tool.read_only}};
  out["description"] = tool.description;
  out["inputSchema"] = tool.input_schema;
  out["name"] = tool.name;
  return out;
}

// A failed tool is still a successful JSON-RPC reply: the failure shows only in isError, where the
// agent's model can read the text. Payloads that are not JSON, such as kTimedOut, become a single
// text part.
servers::Response tool_result(Json id, bool is_error, std::string_view text) {
  Json content = Json::array();
  auto parsed = json::parse_value(text, json::ParseOptions{json::Duplicates::LastWins});
  if (parsed && parsed->is_object()) {
    if (auto blocks = parsed->find("_contentBlocks"); blocks != parsed->end() && blocks->is_array()) {
      for (const auto& b : *blocks) {
        if (Json part = content_part(b); !part.is_null()) content.push_back(std::move(part));
      }
    }
  }
  if (content.empty()) {
    Json part = Json::object();
    part["text"] = std::string(text);
    part["type"] = "text";
    content.push_back(std::move(part));
  }
  Json result = Json::object();
  result["content"] = std::move(content);
  result["isError"] = is_error;
  return mcp_server::rpc_ok(std::move(id), std::move(result));
}

std::expected<std::unique_ptr<TurnTools>, std::string> open_turn(const std::vector<ai_chat::ChatTool>& tools,
                                                                 std::string_view version) {
  auto& st = state();
  std::uint16_t port = 0;
  {
    std::lock_guard lock(st.port_mu);
    // port_mu stays held through start(), so turns opened together wait for one server instead of
    // starting two. After a failure port is still empty, and the next turn tries again.
    if (!st.port) {
      // Set before the server runs, because initialize_result reads it without a lock. Versions
      // passed by later turns are ignored.
      st.version = std::string(version);
      auto started = start();
      if (!started) return std::unexpected(std::move(started.error()));
      st.port = *started;
    }
    port = *st.port;
  }
  auto entry = std::make_shared<TurnEntry>();
  for (const auto& t : tools) entry->mcp_tools.push_back(tool_to_mcp(t));
  entry->call_sender = std::make_shared<CallQueue>();
  entry->connected = std::make_shared<std::atomic<bool>>(false);
  std::string token = mcp_server::new_token();
  {
    std::lock_guard lock(st.turns_mu);
    st.turns.emplace(token, entry);
  }
  return std::make_unique<TurnTools>(std::move(token), entry->call_sender, entry->connected, port);
}

// Taking the entry out under the lock means a second answer for the same id finds nothing and is
// dropped. The reply itself is built and sent after the lock is released.
void ai_chat_tool_result(const std::string& id, bool ok, std::string payload) {
  std::shared_ptr<WaitingCall> call;
  {
    auto& st = state();
    std::lock_guard lock(st.pending_mu);
    auto it = st.pending.find(id);
    if (it == st.pending.end()) return;
    call = std::move(it->second.call);
    st.pending.erase(it);
  }
  call->finish(tool_result(call->rpc_id(), !ok, payload));
}

std::size_t waiting_calls() {
  auto& st = state();
  std::lock_guard lock(st.pending_mu);
  return st.pending.size();
}

}  // namespace paperloom_lib::commands::cli_mcp
