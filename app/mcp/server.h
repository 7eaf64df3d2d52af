// Namespace paperloom_lib::commands::mcp_server, the path its callers name; it lives in app/mcp/.
// The local MCP server: outside MCP clients on this machine list and call the
// tools the front end defines. The server does none of the tools' work: the
// front end hands it a catalog, every tool call goes to the main window as the
// event "mcp:tool-call", and the front end's answer (`deliver_result`) completes
// the waiting HTTP request. A call that waits holds its socket and a timer, no
// thread; past a fixed number of waiting calls further calls are refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/mcp/messages.h"
#include "app/process/paths.h"
#include "core/error.h"

namespace paperloom_lib::servers {
class Server;
}

namespace paperloom_lib::commands::mcp_server {

using paperloom_core::Result;
using paperloom_core::Status;

inline constexpr std::uint16_t kDefaultPort = 53118;
// The keychain entry (service com.paperloom.app) of the bearer token.
inline constexpr std::string_view kTokenKey = "mcp-server-token";

inline constexpr std::string_view kBridgeUnavailable = "The app's MCP bridge is unavailable.";
inline constexpr std::string_view kCancelled = "The MCP request was cancelled.";
inline constexpr std::string_view kTimedOut =
    "Timed out waiting for the app (a write tool's approval may not have been granted).";

struct McpSettings {
  std::uint16_t port = kDefaultPort;
  std::chrono::milliseconds call_wait = std::chrono::seconds(300);
  // Tool calls waiting for the page at once; one more is answered 503.
  std::size_t max_waiting = 256;
  std::size_t body_limit = 4u << 20;  // larger bodies get 413 before they are read
  // The origin of the program's own pages, the only one a request may name:
  // MCP clients are programs on this computer and send none, while a web
  // page's request always carries its own.
  std::string page_origin = "paperloom-app://localhost";
  // PAPERLOOM_MCP_PORT and PAPERLOOM_MCP_CALL_WAIT_MS over the defaults.
  static McpSettings from_environment();
};

// Where the token is kept: the keychain entry, and the settings file that an
// older version kept it in ("mcpToken"), read once to take it over.
struct TokenStore {
  std::function<std::optional<std::string>()> read;
  std::function<Status(const std::string&)> write;
  static TokenStore keychain();
};

// What a tool-call event goes through: the page labelled "main".
using EmitToMain = std::function<Status(const Json& payload)>;

class WaitingCall;

// The process-wide server object, always owned by a shared pointer (the serving
// side holds it weakly). Each member has its own lock; no code holds two at once,
// and none is held across a wait.
class McpServer : public std::enable_shared_from_this<McpServer> {
 public:
  explicit McpServer(McpSettings settings = McpSettings::from_environment(), TokenStore store = TokenStore::keychain());
  ~McpServer();

  const McpSettings settings;
  TokenStore store;

  std::mutex catalog_mu;
  std::vector<McpToolMeta> catalog;
  std::mutex token_mu;
  std::optional<std::string> token;
  std::mutex shutdown_mu;
  struct Running;
  std::shared_ptr<Running> running;  // present from a successful start until stop
  std::mutex pending_mu;
  std::map<std::string, std::shared_ptr<WaitingCall>> pending;

  // Serialises the token's keychain operations against each other, so that two
  // first reads do not each make a token of their own.
  std::mutex token_ops_mu;
};

// The token from the keychain, else taken over from the settings file, else new.
Result<std::string> ensure_token(McpServer& server, const AppPaths& paths);
// The same, made the token the server checks requests against: what the clients' configuration shows.
Result<std::string> token_in_force(McpServer& server, const AppPaths& paths);
Result<std::string> regenerate_token(McpServer& server);

// Starts serving (the port in force), or answers the port when already running.
// `version` is the application's, for "initialize".
Result<std::uint16_t> start(McpServer& server, const AppPaths& paths, EmitToMain emit, std::string version);
// Stops serving; every waiting call answers kCancelled. Catalog and token stay.
void stop(McpServer& server);
bool is_running(McpServer& server);
// The port the server listens on, or the one it would take when started (the
// configured one); nothing when it is off and the system would pick the port.
std::optional<std::uint16_t> port_in_force(McpServer& server);
void set_catalog(McpServer& server, std::vector<McpToolMeta> catalog);
// Completes the waiting call of that id; an unknown id is ignored.
void deliver_result(McpServer& server, const std::string& id, bool ok, std::string payload);
std::size_t waiting_calls(McpServer& server);

}  // namespace paperloom_lib::commands::mcp_server
