// Namespace paperloom_lib::commands::word_addin::api, the path its callers name; it lives in app/servers/word_addin/.
// The Word add-in's HTTP API under "/word/v1/": its routes and layers (origin,
// enabled gate, token gate), the pairing wait and the citation routes. Served
// by the loopback server beside the import bridge.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/servers/word_addin/state.h"
#include "app/servers/http.h"
#include "core/error.h"

namespace paperloom_lib::commands::word_addin::api {

// What the API needs of the application.
class Host {
 public:
  virtual ~Host() = default;
  virtual std::optional<std::filesystem::path> library_root() = 0;
  virtual void show_pairing(const state::WordPairRequest& request) = 0;
  virtual void close_pairing(const std::string& id) = 0;
  virtual void open_paper(const std::string& id) = 0;
  virtual paperloom_core::Status persist(state::WordAddinSettings settings) = 0;
};

struct ApiState {
  std::shared_ptr<state::WordCore> core;
  std::shared_ptr<Host> host;
  std::string transport = "http";
  std::string version;  // the application's
  std::chrono::milliseconds pair_wait = std::chrono::seconds(110);
};

// The origin of the maker's site that serves the add-in's pages (an endpoint
// setting, "addin_site").
std::string addin_site_origin();

// The error record {"code", "error", "ok": false} with its status.
servers::Response error(int status, std::string_view code, std::string_view message);

// The seven routes with their layers, and the layers for every other path.
std::vector<servers::Route> routes(ApiState state);
std::vector<servers::Layer> fallback_layers(ApiState state);

// The bearer token of an Authorization value, or the empty text.
std::string bearer_token(const servers::Request& request);

}  // namespace paperloom_lib::commands::word_addin::api
