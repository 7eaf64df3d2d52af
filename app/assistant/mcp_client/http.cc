// Namespace paperloom_lib::commands::mcp_client, the path its callers name; it lives in app/assistant/mcp_client/.
#include "app/assistant/mcp_client/http.h"

#include "core/fetch/http_client.h"
#include "core/json/output.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::mcp_client {

namespace json = paperloom_core::json;
using Clock = std::chrono::steady_clock;

// Carries JSON-RPC messages to an MCP server as HTTP POSTs and reads the answers. request()
// numbers a message and exchange() sends what build() makes of it, then takes the answer from a
// plain JSON body or from an event stream, which drain_sse_events() cuts into events. rpc_result()
// turns that answer into a result or an error text, for child-process connections as well. A
// session id from a successful answer is kept under session_mu_ and goes out with later messages,
// so the handshake has to come first.
Json initialize_params(std::string_view version) {
  Json out = Json::object();
  out["capabilities"] = Json::object();
  out["clientInfo"] = Json{{"name", "Orvanta"}, {"version", std::string(version)}};
  out["protocolVersion"] = std::string(kClientProtocolVersion);
  return out;
}

std::expected<Json, std::string> rpc_result(const Json& answer) {
  if (answer.is_object()) {
    // Looked at before "result", so an answer that has both counts as a failure.
    if (auto e = answer.find("error"); e != answer.end()) {
      if (e->is_object()) {
        if (auto m = e->find("message"); m != e->end() && m->is_string()) return std::unexpected(m->get<std::string>());
      }
      return std::unexpected(std::string("The server reported an error."));
    }
    if (auto r = answer.find("result"); r != answer.end()) return *r;
  }
  return std::unexpected(std::string("The server sent a response with no result."));
}

// Splits off the complete events and returns the unfinished tail in rest, to be put before the
// next bytes. "data: a\ndata: b\n\ndata: c" gives one event, "a\nb", and the rest "data: c".
Drained drain_sse_events(std::string_view buffer) {
  std::string text;
  text.reserve(buffer.size());
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    // Drops the CR of a CRLF pair. A CR at the very end is kept, as its LF may be in the next
    // chunk; it stays in rest and the pair is joined on the next call.
    if (buffer[i] == '\r' && i + 1 < buffer.size() && buffer[i + 1] == '\n') continue;
    text.push_back(buffer[i]);
  }
  Drained out;
  std::size_t pos = 0;
  for (;;) {
    const auto sep = text.find("\n\n", pos);
    if (sep == std::string::npos) break;
    std::string_view block(text.data() + pos, sep - pos);
    std::string data;
    bool any = false;
    std::size_t start = 0;
    while (start <= block.size()) {
      const auto nl = block.find('\n', start);
      std::string_view line = block.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      if (line.starts_with("data:")) {
        line.remove_prefix(5);
        // Only one space belongs to the field syntax; "data:  x" yields " x".
        if (line.starts_with(' ')) line.remove_prefix(1);
        if (any) data.push_back('\n');
        data.append(line);
        any = true;
      }
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
    // A block without a data line, such as a comment sent to keep the stream open, makes no event,
    // while a bare "data:" makes an empty one.
    if (any) out.events.push_back(std::move(data));
    pos = sep + 2;
  }
  out.rest = text.substr(pos);
  return out;
}

namespace {

// Accepts tabs and the bytes 0x20 to 0x7e. An empty value passes.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Changes ASCII letters only, so the result doesn't depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The host of an absolute URL, without brackets, port or user part; lower case.
std::string url_host(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    // In "[::1]:8080" the bracket closes at 4, and three characters from 1 give "::1". Without a
    // closing bracket the host is empty, which no loopback test matches.
    return close == std::string_view::npos ? std::string() : lower(rest.substr(1, close - 1));
  }
  return lower(rest.substr(0, rest.find(':')));
}

// Whether a blank line (LF, an optional CR, LF) ends at or after `from`.
bool has_separator(std::string_view buffer, std::size_t from) {
  // Looks at each LF and past one CR after it, so "\n\n" and "\n\r\n" both count, the same breaks
  // that drain_sse_events() sees once it has dropped the CRs.
  for (auto nl = buffer.find('\n', from); nl != std::string_view::npos; nl = buffer.find('\n', nl + 1)) {
    std::size_t next = nl + 1;
    if (next < buffer.size() && buffer[next] == '\r') ++next;
    if (next < buffer.size() && buffer[next] == '\n') return true;
  }
  return false;
}

}  // namespace

// Decides by the text of the host alone; no name is looked up.
bool url_is_loopback(std::string_view url) {
  const std::string host = url_host(url);
  if (host == "localhost" || host == "::1") return true;
  if (!host.starts_with("127.")) return false;
  // Only a dotted address; "127.example.org" is a name like any other.
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

std::optional<std::string> clear_text_token_refusal(std::string_view url, bool has_token) {
  if (!has_token || !url.starts_with("http://") || url_is_loopback(url)) return std::nullopt;
  return "This address would send the access token unencrypted over the network. Use an https:// address, "
         "or connect without a token.";
}

namespace http {

// Empty for Refused, which carries no text; a caller has to test for it first and word it itself.
std::string error_text(const HttpRpcError& e) {
  if (const auto* s = std::get_if<std::string>(&e)) return *s;
  return {};
}

paperloom_core::net::Client client() {
  paperloom_core::net::ClientOptions o;
  o.user_agent = paperloom_core::fetch::default_user_agent();
  o.connect_timeout = std::chrono::seconds(15);
  // The time allowed for an exchange is not set here but on its request, from the limit its caller
  // gives.
  o.timeout = std::chrono::milliseconds(0);
  return paperloom_core::net::Client(std::move(o));
}

HttpConnection::HttpConnection(std::string url, std::optional<std::string> bearer_token,
                               paperloom_core::net::Client http_client, std::string version)
    : url_(std::move(url)), bearer_token_(std::move(bearer_token)), http_client_(std::move(http_client)),
      version_(std::move(version)) {}

// Returns a copy made under the lock, since an exchange on another thread may replace the id at
// any moment.
std::optional<std::string> HttpConnection::session_id() const {
  std::lock_guard lock(session_mu_);
  return session_id_;
}

// Makes the POST for requests and notifications alike. It takes session_mu_ through session_id(),
// so it must not be called with that lock held.
paperloom_core::net::Request HttpConnection::build(const Json& body) const {
  paperloom_core::net::Request r;
  r.method = "POST";
  r.url = url_;
  // The server picks either form for its answer, and exchange() reads both.
  r.headers.emplace_back("Accept", "application/json, text/event-stream");
  r.headers.emplace_back("MCP-Protocol-Version", std::string(kClientProtocolVersion));
  r.headers.emplace_back("Content-Type", "application/json");
  // An empty token counts as none, as it does in connect(); no bare "Bearer " is sent.
  if (bearer_token_ && !bearer_token_->empty()) r.headers.emplace_back("Authorization", "Bearer " + *bearer_token_);
  if (auto id = session_id()) r.headers.emplace_back("Mcp-Session-Id", *id);
  r.body = json::dump_compact(json::sorted(body));
  return r;
}

// The id is passed on beside the message, because exchange() needs it to pick the answer out of a
// stream.
std::expected<Json, HttpRpcError> HttpConnection::request(std::string_view method, Json params,
                                                          std::chrono::milliseconds limit) {
  const std::uint64_t id = next_id_.fetch_add(1);
  Json message = Json::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  message["params"] = std::move(params);
  return exchange(message, id, method, limit);
}

// Sends one message and waits for its answer. The callbacks collect the body while send() runs and
// the outcome is judged afterwards; they write to locals of this function, so they must not
// outlive it.
std::expected<Json, HttpRpcError> HttpConnection::exchange(const Json& message, std::uint64_t id,
                                                           std::string_view method, std::chrono::milliseconds limit) {
  using Fail = std::unexpected<HttpRpcError>;
  // Kept besides the request's own timeout: after a failure the clock tells whether to report
  // lateness or another fault.
  const auto deadline = Clock::now() + limit;
  auto timed_out = [&] { return Fail(HttpRpcError("The server didn't answer " + std::string(method) + " in time.")); };
  auto req = build(message);
  req.timeout = limit;
  req.cancelled = [deadline] { return Clock::now() >= deadline; };

  bool stream = false;
  std::string body;    // a JSON answer, whole
  std::string buffer;  // an event stream, not yet drained (bytes as received)
  std::optional<Json> answer;
  std::optional<std::string> stream_fault;
  req.on_head = [&](const paperloom_core::net::Response& head) {
    auto ct = head.headers.get("content-type");
    // Chooses how on_body treats the bytes, so it has to be settled before the first of them. A
    // missing content type is read as plain JSON.
    stream = ct && visible_ascii(*ct) && ct->find("text/event-stream") != std::string_view::npos;
  };
  req.on_body = [&](std::string_view data, std::optional<std::uint64_t>) -> bool {
    if (!stream) {
      body.append(data);
      return true;
    }
    // Bytes stay raw until an event is whole, so a character split between two
    // chunks is not broken.
    const std::size_t from = buffer.size() < 3 ? 0 : buffer.size() - 3;
    buffer.append(data);
    // Drained only once an event is complete: a large event arriving in many
    // small pieces is not scanned again for each of them.
    if (!has_separator(buffer, from)) {
      // Checked while the event is still unfinished, or a stream that never sends a blank line
      // would grow the buffer without bound.
      if (buffer.size() > kMaxEventBytes) {
        stream_fault = "The server sent an event larger than 16 MiB.";
        return false;
      }
      return true;
    }
    auto drained = drain_sse_events(buffer);
    buffer = std::move(drained.rest);
    for (auto& event : drained.events) {
      if (event.size() > kMaxEventBytes) {
        stream_fault = "The server sent an event larger than 16 MiB.";
        return false;
      }
      auto parsed = json::parse_value(paperloom_core::text::to_valid_utf8(event),
                                      json::ParseOptions{json::Duplicates::LastWins});
      if (!parsed || !parsed->is_object()) continue;
      auto it = parsed->find("id");
      // Notifications and messages with another id may come before the answer on the same stream;
      // they are skipped and reading goes on.
      if (it == parsed->end() || !it->is_number_unsigned() || it->get<std::uint64_t>() != id) continue;
      answer = std::move(*parsed);
      return false;  // the rest of the stream is not read
    }
    // Complete events were measured above; this measures the unfinished one left behind them.
    if (buffer.size() > kMaxEventBytes) {
      stream_fault = "The server sent an event larger than 16 MiB.";
      return false;
    }
    return true;
  };

  auto sent = http_client_.send(req);
  if (!sent) {
    if (Clock::now() >= deadline) return timed_out();
    return Fail(HttpRpcError("Couldn't reach the server: " + sent.error().display()));
  }
  const auto& r = *sent;
  // The status is judged before any body, so an answer sent along with an error status is not
  // used.
  if (r.status == 401 || r.status == 403) return Fail(HttpRpcError(Refused{}));
  if (!r.ok()) return Fail(HttpRpcError("The server answered with HTTP " + std::to_string(r.status) + "."));
  // The value goes back out as a header in build(), hence the check. An answer without the header
  // leaves the former id in place.
  if (auto sid = r.headers.get("mcp-session-id"); sid && visible_ascii(*sid)) {
    std::lock_guard lock(session_mu_);
    session_id_ = std::string(*sid);
  }
  auto outcome = [&](const Json& a) -> std::expected<Json, HttpRpcError> {
    auto res = rpc_result(a);
    if (!res) return Fail(HttpRpcError(std::move(res.error())));
    return std::move(*res);
  };
  // Comes before the fault checks, so an answer found in the stream counts even if the transfer
  // then ended badly.
  if (answer) return outcome(*answer);
  if (stream_fault) return Fail(HttpRpcError(*stream_fault));
  // The body broke off. A plain JSON body is then incomplete and is not parsed.
  if (r.body_error) {
    if (Clock::now() >= deadline) return timed_out();
    if (stream) return Fail(HttpRpcError(*r.body_error));
    return Fail(HttpRpcError("The server sent something unreadable: " + *r.body_error));
  }
  // The stream ended in good order, but no event had our id.
  if (stream) return Fail(HttpRpcError(std::string("The server closed the stream without answering.")));
  auto parsed = json::parse_value(body, json::ParseOptions{json::Duplicates::LastWins});
  if (!parsed) return Fail(HttpRpcError("The server sent something unreadable: " + parsed.error().display()));
  return outcome(*parsed);
}

// Has no id, so no answer is matched. Sent after the handshake's first answer, it already carries
// the session id, as build() adds it.
std::expected<void, std::string> HttpConnection::notify(std::string_view method) {
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = std::string(method);
  auto req = build(message);
  req.on_body = [](std::string_view, std::optional<std::uint64_t>) { return true; };  // dropped unread
  auto sent = http_client_.send(req);
  if (!sent) return std::unexpected(sent.error().display());
  return {};
}

// Both steps of the handshake, in the order MCP asks for. If the first fails, the notification is
// not sent. connect() takes the same steps itself, through Connection, so that they serve both
// transports.
std::expected<void, HttpRpcError> HttpConnection::initialize(std::chrono::milliseconds limit) {
  auto r = request("initialize", initialize_params(version_), limit);
  if (!r) return std::unexpected(std::move(r.error()));
  auto n = notify("notifications/initialized");
  if (!n) return std::unexpected(HttpRpcError(std::move(n.error())));
  return {};
}

}  // namespace http
}  // namespace paperloom_lib::commands::mcp_client
