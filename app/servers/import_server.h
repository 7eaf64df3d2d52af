// Namespace paperloom_lib::commands::import_server, the path its callers name; it lives in app/servers/.
// The import bridge of the loopback server (the browser extension hands paper
// links over), the import deep links, and the start of the loopback server that
// also carries the Word add-in API.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/browser_extension/browser_extension.h"
#include "app/process/paths.h"
#include "app/servers/word_addin/api.h"
#include "core/error.h"
#include "core/json/record.h"

namespace paperloom_lib {
struct AppHandle;
}
namespace paperloom_lib::shell {
class ShellHost;
}
namespace paperloom_lib::servers {
class Server;
struct Route;
}

namespace paperloom_lib::commands::import_server {

inline constexpr std::uint16_t kDefaultPort = browser_extension::kDefaultBridgePort;

struct BridgeRequestEvent {
  std::string url;
  std::string kind;  // "arxiv", "openreview", "neurips", "pmlr"
  std::string parent_dir;
};

// The kind of a paper link, or nothing (unsupported).
std::optional<std::string> classify(std::string_view url);

// "lastRoot" of settings.json when that path exists.
std::optional<std::string> read_last_root(const AppPaths& paths);

// Whether `dir` is an open library's root or a folder inside one (canonical
// paths): the only target folders a bridge or deep-link import may name.
bool inside_open_library(const AppPaths& paths, const std::filesystem::path& dir);

struct NoLibrary {};
struct BadFolder {};
using BuiltEvent = std::variant<BridgeRequestEvent, NoLibrary, BadFolder, std::string>;
BuiltEvent build_import_event(const AppPaths& paths, const std::string& url, const std::optional<std::string>& folder);

void focus_main_window(shell::ShellHost* host);

// ---- deep links ----

class DeepLinkInbox {
 public:
  bool buffer_unless_ready(const BridgeRequestEvent& e);
  std::vector<BridgeRequestEvent> take();
  void reset_for_test();

 private:
  std::mutex mu_;
  std::vector<BridgeRequestEvent> pending_;
  bool ready_ = false;
};
DeepLinkInbox& inbox();

struct ParsedLink {
  std::string scheme;
  std::optional<std::string> host;
  std::string path, query;
  std::optional<std::string> fragment;
};
ParsedLink parse_link(std::string_view link);

// Both run the import or the drawing-library link; the import part on the runtime.
void handle_deep_link(const AppHandle& app, const std::string& link);
void handle_excalidraw_library_deep_link(const AppHandle& app, const std::string& link);
// The import task of a deep link, run where it is called.
void run_deep_link_import(const AppPaths& paths, shell::ShellHost* host, const std::string& url);

// ---- the loopback server ----

// The bridge's three routes.
std::vector<servers::Route> bridge_routes(AppPaths paths, shell::ShellHost* host, std::string version);

// The loopback server with the bridge and the Word add-in API (`word`) behind
// the loopback check, on the given port (0: any free one).
paperloom_core::Result<std::unique_ptr<servers::Server>> serve_loopback(const AppPaths& paths, shell::ShellHost* host,
                                                                        std::uint16_t port, word_addin::api::ApiState word);

// Binds the loopback server (the port from PAPERLOOM_BRIDGE_PORT, else 53117)
// with the bridge and the Word add-in API, on the runtime. Logs a failure.
void spawn(const AppHandle& app);
// The port the running server listens on, or 0.
std::uint16_t listening_port();
// The port the server is to listen on: PAPERLOOM_BRIDGE_PORT when it holds
// one, else kDefaultPort.
std::uint16_t configured_port();
// The port the bridge uses: the one it listens on, or the one it will take.
std::uint16_t bridge_port();

}  // namespace paperloom_lib::commands::import_server

PL_JSON_RECORD(paperloom_lib::commands::import_server::BridgeRequestEvent, field("url", &T::url), field("kind", &T::kind),
               field("parentDir", &T::parent_dir));
