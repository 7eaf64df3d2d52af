// Namespace paperloom_lib::commands::mcp_client, the path its callers name; it lives in app/assistant/mcp_client/.
// The MCP client's connections to outside servers: one type over both transports
// (a server started as a child process speaking one JSON message per line, or
// an HttpConnection), and the process-wide registry the commands go through.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "app/assistant/mcp_client/http.h"
#include "app/child/run.h"
#include "core/json/record.h"

namespace paperloom_lib::commands::mcp_client {

struct McpClientConfig {
  std::string id;
  std::string transport;  // "http" or "stdio"
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> url;
  std::optional<std::string> bearer_token;
};

struct McpClientTool {
  std::string name;
  std::string description;
  Json input_schema;
  bool read_only_hint = false;
  bool operator==(const McpClientTool&) const = default;
};

// One element of a "tools/list" answer, or nothing when it is no tool.
std::optional<McpClientTool> read_tool(const Json& element);

namespace desktop {

inline constexpr std::string_view kRefusedText = "The server refused the connection. Check the access token.";

// The time limits of the commands; settings, so tests can shorten them.
struct Limits {
  std::chrono::milliseconds initialize = std::chrono::seconds(30);
  std::chrono::milliseconds list_page = std::chrono::seconds(30);
  std::chrono::milliseconds call = std::chrono::seconds(300);
  // How long a write may wait for a server that does not read its input.
  std::chrono::milliseconds write = std::chrono::seconds(30);
};

// A server started as a child process. Dropping it kills the child's process
// group and reaps it.
class StdioConnection {
 public:
  ~StdioConnection();
  std::expected<Json, std::string> request(std::string_view method, Json params, std::chrono::milliseconds limit);
  std::expected<void, std::string> notify(std::string_view method);
  pid_t pid() const;

  // Starts the child; "command", "args" and "env" of the config are read.
  static std::expected<std::unique_ptr<StdioConnection>, std::string> spawn(const McpClientConfig& config,
                                                                            std::chrono::milliseconds write_limit);

 private:
  struct Waiter;
  StdioConnection() = default;
  std::expected<void, std::string> write_line(const Json& message);
  void read_loop();
  void fail_all(const std::string& why);
  std::string stopped_text();

  std::unique_ptr<child::Session> session_;
  std::mutex stdin_mu_;
  std::mutex pending_mu_;
  std::map<std::uint64_t, std::shared_ptr<Waiter>> pending_;
  std::atomic<std::uint64_t> next_id_{1};
  std::chrono::milliseconds write_limit_{30000};
  std::thread reader_;
};

class Connection {
 public:
  explicit Connection(std::unique_ptr<StdioConnection> stdio) : v_(std::move(stdio)) {}
  explicit Connection(std::shared_ptr<http::HttpConnection> http) : v_(std::move(http)) {}
  std::expected<Json, std::string> request(std::string_view method, Json params, std::chrono::milliseconds limit);
  std::expected<void, std::string> notify(std::string_view method);
  StdioConnection* stdio() const;

 private:
  std::variant<std::unique_ptr<StdioConnection>, std::shared_ptr<http::HttpConnection>> v_;
};

// The process-wide registry: server id to its live connection.
class Connections {
 public:
  std::shared_ptr<Connection> get(const std::string& id);
  // The connection formerly under the id, released by the caller outside the lock.
  std::shared_ptr<Connection> put(const std::string& id, std::shared_ptr<Connection> c);
  std::shared_ptr<Connection> take(const std::string& id);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Connection>> map_;
};
Connections& connections();
Limits& limits();

// The bodies of the three commands.
std::expected<std::vector<McpClientTool>, std::string> connect(const McpClientConfig& config, std::string_view version);
std::expected<Json, std::string> call(const std::string& server_id, const std::string& tool, const Json& args);
void disconnect(const std::string& server_id);

}  // namespace desktop
}  // namespace paperloom_lib::commands::mcp_client

PL_JSON_RECORD(paperloom_lib::commands::mcp_client::McpClientConfig, field("id", &T::id),
               field("transport", &T::transport), field("command", &T::command), field("args", &T::args),
               field("env", &T::env), field("url", &T::url), field("bearerToken", &T::bearer_token));
PL_JSON_RECORD(paperloom_lib::commands::mcp_client::McpClientTool, field("name", &T::name),
               field("description", &T::description), field("inputSchema", &T::input_schema),
               field("readOnlyHint", &T::read_only_hint));
