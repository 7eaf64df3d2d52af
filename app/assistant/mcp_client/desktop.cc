// Namespace paperloom_lib::commands::mcp_client, the path its callers name; it lives in app/assistant/mcp_client/.
#include "app/assistant/mcp_client/desktop.h"

#include <sys/wait.h>

#include "app/assistant/chat/agent_cli_path.h"
#include "core/json/output.h"
#include "core/log.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::mcp_client {

namespace json = paperloom_core::json;
namespace unicode = paperloom_core::text::unicode;

// Opens connections to MCP servers, over a child process's input and output or over HTTP, and runs
// tool calls through them. connect() builds a connection, does the handshake, reads the tool list
// and only then enters it in the registry, where call() finds it and disconnect() removes it. For
// a child process, request() files a waiter under a fresh id, writes one line and sleeps until the
// reader thread in read_loop() hands it an answer or the reason there will be none. pending_mu_
// guards the map of waiters, each waiter's own mutex guards its outcome, and stdin_mu_ keeps
// written lines whole.
std::optional<McpClientTool> read_tool(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  auto name = element.find("name");
  if (name == element.end() || !name->is_string()) return std::nullopt;
  McpClientTool t;
  t.name = name->get<std::string>();
  if (auto d = element.find("description"); d != element.end() && d->is_string()) t.description = d->get<std::string>();
  // A schema that is present is taken as it stands, whatever its JSON type. Without one the tool
  // gets {"type":"object","properties":{}}, so input_schema is filled either way.
  if (auto s = element.find("inputSchema"); s != element.end()) {
    t.input_schema = *s;
  } else {
    t.input_schema = Json{{"type", "object"}, {"properties", Json::object()}};
  }
  // The hint stays false unless the server sends a real boolean; a string such as "true" is
  // ignored.
  if (auto a = element.find("annotations"); a != element.end() && a->is_object()) {
    if (auto r = a->find("readOnlyHint"); r != a->end() && r->is_boolean()) t.read_only_hint = r->get<bool>();
  }
  return t;
}

namespace desktop {

namespace {
constexpr std::string_view kTarget = "paperloom_lib::commands::mcp_client";
}

// One request waiting for its answer line.
struct StdioConnection::Waiter {
  // Guards answer and ended. The reader thread sets one of the two, after taking the waiter out of
  // pending_, so a waiter is settled at most once.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Json> answer;
  std::optional<std::string> ended;  // the output ended: why
};

std::expected<std::unique_ptr<StdioConnection>, std::string> StdioConnection::spawn(const McpClientConfig& config,
                                                                                   std::chrono::milliseconds write_limit) {
  const std::string program(unicode::trim(config.command.value_or("")));
  if (program.empty()) return std::unexpected(std::string("This server has no command to run."));
  child::SessionSpec launch;
  launch.argv.push_back(program);
  if (config.args) launch.argv.insert(launch.argv.end(), config.args->begin(), config.args->end());
  launch.env.emplace_back("PATH", ai_chat::agent_cli_path());
  // Added after the default PATH, so a PATH from the config comes later in the list and wins in
  // the search below.
  if (config.env) {
    for (const auto& [k, v] : *config.env) launch.env.emplace_back(k, v);
  }
  // The program is looked up on the child's search path, not the application's.
  if (program.find('/') == std::string::npos) {
    std::string search;
    for (const auto& [k, v] : launch.env) {
      if (k == "PATH") search = v;
    }
    std::size_t start = 0;
    // Tries each directory in order. With "/usr/bin:/opt/bin" the first colon is at 8, so dir is
    // "/usr/bin" and start becomes 9; the second pass finds no colon and takes "/opt/bin". Empty
    // entries are skipped. If nothing matches, argv[0] stays the bare name and start() decides the
    // outcome.
    while (start <= search.size()) {
      const auto colon = search.find(':', start);
      const std::string dir = search.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!dir.empty()) {
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) {
          launch.argv[0] = candidate;
          break;
        }
      }
      // Needed before the step below: npos + 1 wraps to 0 and would start the search over without
      // end.
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  // The last lines of the server's diagnostics say why it stopped, when it does.
  launch.collect_err = true;
  // stopped_text() shows at most three lines, but drops blank and repeated ones first, so a few
  // more are kept.
  launch.err_keep_lines = 5;
  auto session = child::Session::start(launch);
  if (!session) return std::unexpected("Couldn't start \"" + program + "\": " + session.error().text());
  // Built with new because the constructor is private and out of make_unique's reach.
  std::unique_ptr<StdioConnection> c(new StdioConnection());
  c->session_ = std::move(*session);
  c->write_limit_ = write_limit;
  // Started last, since read_loop() uses session_ at once and write_limit_ when it replies. The
  // raw pointer stays good because the object lives on the heap and its destructor joins this
  // thread.
  c->reader_ = std::thread([raw = c.get()] { raw->read_loop(); });
  return c;
}

// The order matters: the reader may be blocked in read_line(), so the session is stopped before
// the join, which could otherwise wait without end. The kill comes after the join, when the reader
// no longer uses the session.
StdioConnection::~StdioConnection() {
  if (session_) session_->stop();
  if (reader_.joinable()) reader_.join();
  // The whole process group goes, and the child is reaped.
  if (session_) session_->kill();
}

pid_t StdioConnection::pid() const { return session_ ? session_->pid() : -1; }

// Sends one message as one line. JSON escapes line breaks inside strings, so the compact form
// holds none and the added newline is the sole end mark. Success means the line was written, not
// that the server has acted on it.
std::expected<void, std::string> StdioConnection::write_line(const Json& message) {
  std::string line = json::dump_compact(json::sorted(message));
  line.push_back('\n');
  // Callers of request() and notify() write here, and so does the reader thread when it replies to
  // the server; without the lock their lines could mix.
  std::lock_guard lock(stdin_mu_);
  auto w = session_->write(line, write_limit_);
  if (!w) return std::unexpected("The server closed its connection: " + w.error().message());
  return {};
}

// Settles all waiting requests with one reason. The map is emptied under pending_mu_ and the
// waiters are woken after its release, so that lock and a waiter's own are never held together;
// request() keeps to the same rule.
void StdioConnection::fail_all(const std::string& why) {
  std::map<std::uint64_t, std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(pending_mu_);
    waiting.swap(pending_);
  }
  for (auto& [id, w] : waiting) {
    {
      std::lock_guard l(w->mu);
      w->ended = why;
    }
    w->cv.notify_all();
  }
}

// "The server stopped before answering." with what is known of the end: the
// exit code or signal, and the last lines the server wrote to its standard error.
std::string StdioConnection::stopped_text() {
  std::string text = "The server stopped before answering.";
  // A server that closed its output usually exits a moment later.
  if (const auto status = session_->wait_exit(std::chrono::milliseconds(300))) {
    // If the child has not exited within the wait, neither sentence is added and the text goes
    // straight on to the diagnostics.
    if (WIFEXITED(*status)) {
      text += " It exited with code " + std::to_string(WEXITSTATUS(*status)) + ".";
    } else if (WIFSIGNALED(*status)) {
      text += " It was ended by signal " + std::to_string(WTERMSIG(*status)) + ".";
    }
  }
  const std::string err = session_->err_so_far(std::chrono::milliseconds(200));
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < err.size();) {
    const std::size_t nl = err.find('\n', start);
    // On a last line without a newline nl is npos; nl - start is then still huge, and substr()
    // cuts it to what is left.
    const std::string_view line = unicode::trim(std::string_view(err).substr(start, nl - start));
    // A line said again and again is told once.
    if (!line.empty() && (lines.empty() || lines.back() != line)) lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The newest three are kept. Lines a, a, b, c, d have become a, b, c, d by now, and the message
  // reads "b / c / d".
  if (lines.size() > 3) lines.erase(lines.begin(), lines.end() - 3);
  if (!lines.empty()) {
    std::string said;
    for (const auto line : lines) said += (said.empty() ? "" : " / ") + std::string(line);
    text += " Its last message: " + paperloom_core::text::to_valid_utf8(said);
  }
  return text;
}

// Runs on the reader thread until the output ends, then fails whatever is still waiting and
// returns. A line is either a request from the server, answered here, or an answer to one of ours,
// passed to its waiter by id; other lines are skipped.
void StdioConnection::read_loop() {
  for (;;) {
    child::Line line = session_->read_line();
    if (line.kind == child::Line::Kind::TooLong) {
      paperloom_core::log::warn(kTarget, "MCP server sent a line longer than 16 MiB; disconnecting it");
      // A server that floods its output is not followed further: it is ended now.
      session_->kill();
      return fail_all("The server sent a message longer than 16 MiB and was stopped.");
    }
    // Doesn't go through stopped_text(), whose waits for the exit status and diagnostics would
    // hold up the join in the destructor.
    if (line.kind == child::Line::Kind::Stopped) return fail_all("The server stopped before answering.");
    if (line.kind != child::Line::Kind::Text) return fail_all(stopped_text());
    if (!paperloom_core::text::is_valid_utf8(line.text)) return fail_all(stopped_text());
    auto parsed = json::parse_value(line.text, json::ParseOptions{json::Duplicates::LastWins});
    // Text that is no JSON object, such as a log line printed to standard output, is passed over
    // and the connection goes on.
    if (!parsed || !parsed->is_object()) continue;
    const Json& m = *parsed;
    auto method = m.find("method");
    auto id = m.find("id");
    // A method together with an id marks a request from the server. This is tested before the
    // lookup in pending_, because the server numbers its own requests and its id may equal one of
    // ours. The id is echoed as it came, be it a number or a string.
    if (method != m.end() && method->is_string() && id != m.end()) {
      Json reply = Json::object();
      reply["id"] = *id;
      reply["jsonrpc"] = "2.0";
      if (method->get<std::string>() == "ping") {
        reply["result"] = Json::object();
      } else {
        // -32601 is JSON-RPC's code for an unknown method. Replying keeps the server from waiting
        // for an answer that never comes.
        reply["error"] = Json{{"code", -32601}, {"message", "Not supported"}};
      }
      (void)write_line(reply);
      continue;
    }
    // Our ids are unsigned numbers, so "7" as a string or -7 can't belong to a waiter.
    // Notifications, which have no id, end here too.
    if (id == m.end() || !id->is_number_unsigned()) continue;
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(pending_mu_);
      auto it = pending_.find(id->get<std::uint64_t>());
      // No waiter means the request has timed out or was already answered; a late or second answer
      // is dropped.
      if (it == pending_.end()) continue;
      w = std::move(it->second);
      pending_.erase(it);
    }
    {
      std::lock_guard l(w->mu);
      // m, method and id all refer into *parsed, so none of them may be used after this move.
      w->answer = std::move(*parsed);
    }
    w->cv.notify_all();
  }
}

// Sends a request and blocks the caller until its answer, the end of the server's output or the
// limit. Several threads may wait at once, each on its own waiter, and answers may come in any
// order.
std::expected<Json, std::string> StdioConnection::request(std::string_view method, Json params,
                                                          std::chrono::milliseconds limit) {
  const std::uint64_t id = next_id_.fetch_add(1);
  auto w = std::make_shared<Waiter>();
  {
    std::lock_guard lock(pending_mu_);
    // Also after the server's output has ended: a server that still reads its
    // input is written to, and the request waits for its time limit.
    pending_.emplace(id, w);  // before the write, so an early answer is never missed
  }
  Json message = Json::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  if (auto written = write_line(message); !written) {
    // The write failed, so no answer is expected and the waiter is withdrawn. If fail_all() has
    // already emptied the map, the erase does nothing.
    std::lock_guard lock(pending_mu_);
    pending_.erase(id);
    return std::unexpected(std::move(written.error()));
  }
  std::unique_lock l(w->mu);
  // The condition is tested before sleeping as well, so an answer that came between the write and
  // this line is seen at once.
  if (!w->cv.wait_for(l, limit, [&] { return w->answer.has_value() || w->ended.has_value(); })) {
    // Released before pending_mu_ is taken, to keep the two locks apart. The reader may have
    // picked up this waiter just now; its own shared_ptr keeps the waiter alive after this
    // function returns.
    l.unlock();
    std::lock_guard lock(pending_mu_);
    pending_.erase(id);
    return std::unexpected("The server didn't answer " + std::string(method) + " in time.");
  }
  if (w->answer) return rpc_result(*w->answer);
  return std::unexpected(*w->ended);
}

// Has no id, so the server owes no answer and no waiter is filed.
std::expected<void, std::string> StdioConnection::notify(std::string_view method) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  return write_line(message);
}

// Brings both transports to one error type, a text for the user.
std::expected<Json, std::string> Connection::request(std::string_view method, Json params,
                                                     std::chrono::milliseconds limit) {
  if (auto* s = std::get_if<std::unique_ptr<StdioConnection>>(&v_)) return (*s)->request(method, std::move(params), limit);
  auto& h = std::get<std::shared_ptr<http::HttpConnection>>(v_);
  auto r = h->request(method, std::move(params), limit);
  if (r) return std::move(*r);
  // Tested before error_text(), which has no words for a refusal and would give an empty string.
  if (std::holds_alternative<http::Refused>(r.error())) return std::unexpected(std::string(kRefusedText));
  return std::unexpected(http::error_text(r.error()));
}

std::expected<void, std::string> Connection::notify(std::string_view method) {
  if (auto* s = std::get_if<std::unique_ptr<StdioConnection>>(&v_)) return (*s)->notify(method);
  return std::get<std::shared_ptr<http::HttpConnection>>(v_)->notify(method);
}

// Null for an HTTP connection. The pointer is borrowed and lasts no longer than this Connection.
StdioConnection* Connection::stdio() const {
  if (const auto* s = std::get_if<std::unique_ptr<StdioConnection>>(&v_)) return s->get();
  return nullptr;
}

// Hands out a share, so a connection removed from the registry meanwhile lives on until the caller
// lets go.
std::shared_ptr<Connection> Connections::get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  return it == map_.end() ? nullptr : it->second;
}

std::shared_ptr<Connection> Connections::put(const std::string& id, std::shared_ptr<Connection> c) {
  std::lock_guard lock(mu_);
  // A new id gets an empty slot here, so the exchange then returns null.
  auto& slot = map_[id];
  return std::exchange(slot, std::move(c));
}

std::shared_ptr<Connection> Connections::take(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = map_.find(id);
  if (it == map_.end()) return nullptr;
  // Moved out rather than dropped here: ending a child process joins a thread, which would keep
  // the registry locked for others.
  auto c = std::move(it->second);
  map_.erase(it);
  return c;
}

Connections& connections() {
  static Connections c;
  return c;
}

Limits& limits() {
  static Limits l;
  return l;
}

void disconnect(const std::string& server_id) {
  // Released here, outside the registry's lock; a running call keeps its own share.
  auto gone = connections().take(server_id);
}

// Returns the server's tools and leaves the connection registered under config.id. The former
// connection goes first, so after a failed attempt the id has none.
std::expected<std::vector<McpClientTool>, std::string> connect(const McpClientConfig& config, std::string_view version) {
  disconnect(config.id);
  const Limits lim = limits();
  std::shared_ptr<Connection> conn;
  if (config.transport == "http") {
    constexpr std::string_view kAddress = "Enter the server's full http:// or https:// address.";
    if (!config.url) return std::unexpected(std::string(kAddress));
    const std::string url(unicode::trim(*config.url));
    if (!url.starts_with("http://") && !url.starts_with("https://")) return std::unexpected(std::string(kAddress));
    if (auto refusal = clear_text_token_refusal(url, config.bearer_token && !config.bearer_token->empty())) {
      return std::unexpected(*refusal);
    }
    // Nothing is sent yet; a wrong address shows only when "initialize" fails below.
    conn = std::make_shared<Connection>(
        std::make_shared<http::HttpConnection>(url, config.bearer_token, http::client(), std::string(version)));
  } else if (config.transport == "stdio") {
    auto s = StdioConnection::spawn(config, lim.write);
    if (!s) return std::unexpected(std::move(s.error()));
    conn = std::make_shared<Connection>(std::move(*s));
  } else {
    return std::unexpected("Unknown connection type \"" + config.transport + "\".");
  }
  // On any failure below, `conn` is the only share: leaving drops it (a child is killed and reaped).
  if (auto r = conn->request("initialize", initialize_params(version), lim.initialize); !r) return std::unexpected(r.error());
  // MCP wants this after the answer to "initialize" and before ordinary requests such as
  // "tools/list".
  if (auto n = conn->notify("notifications/initialized"); !n) return std::unexpected(n.error());
  std::vector<McpClientTool> tools;
  std::optional<std::string> cursor;
  // The bound ends the loop even if a server keeps sending a nextCursor; tools after the twentieth
  // page are left out.
  for (int page = 0; page < 20; ++page) {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    auto r = conn->request("tools/list", std::move(params), lim.list_page);
    if (!r) return std::unexpected(r.error());
    if (r->is_object()) {
      if (auto t = r->find("tools"); t != r->end() && t->is_array()) {
        for (const auto& e : *t) {
          if (auto tool = read_tool(e)) tools.push_back(std::move(*tool));
        }
      }
    }
    // Cleared on each round, or a last page without nextCursor would leave the old cursor and be
    // asked for again.
    cursor.reset();
    if (r->is_object()) {
      if (auto n = r->find("nextCursor"); n != r->end() && n->is_string()) cursor = n->get<std::string>();
    }
    if (!cursor) break;
  }
  // Registered only once the whole list is read, so call() never finds a half-opened connection.
  // `replaced` is set when another connect() for the same id finished in the meantime; that
  // connection is released on return, outside the registry's lock.
  auto replaced = connections().put(config.id, std::move(conn));
  return tools;
}

// Holds its own share of the connection for the whole request, so a disconnect() during a long
// call doesn't destroy it underfoot.
std::expected<Json, std::string> call(const std::string& server_id, const std::string& tool, const Json& args) {
  auto conn = connections().get(server_id);
  if (!conn) return std::unexpected(std::string("This server isn't connected."));
  Json params = Json::object();
  params["arguments"] = args;
  params["name"] = tool;
  return conn->request("tools/call", std::move(params), limits().call);
}

}  // namespace desktop
}  // namespace paperloom_lib::commands::mcp_client
