// Namespace paperloom_lib::commands::word_addin, the path its callers name; it lives in app/servers/word_addin/.
// The Word add-in's managed state, its stored settings (key "wordAddin" of
// settings.json), its status, the application's side of its API and the manifest.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/process/paths.h"
#include "app/servers/import_server.h"
#include "app/servers/word_addin/api.h"
#include "app/servers/word_addin/state.h"

namespace paperloom_lib::shell {
class ShellHost;
}

namespace paperloom_lib::commands::word_addin {

struct WordAddin {
  std::shared_ptr<state::WordCore> core = std::make_shared<state::WordCore>();
  std::mutex store_lock;  // one save at a time
};
WordAddin& instance();

// Reads "wordAddin" into the core; defaults when it is missing or unreadable.
void load(const AppPaths& paths, state::WordCore& core);
// Saves through the settings store's read-change-write, which never writes over
// a file it could not read without keeping that file beside it.
paperloom_core::Status persist(const AppPaths& paths, const state::WordAddinSettings& settings);

// The application's Host: events to every window, the last library, the settings file.
std::shared_ptr<api::Host> app_host(AppPaths paths, shell::ShellHost* host);

// The manifest of the add-in, every address on the add-in site.
std::string manifest();

// The port the status record names (the loopback server's).
void set_http_port(std::uint16_t port);

// What Settings, Integrations, Microsoft Word shows: the switch, the connections
// with their last use, the waiting pairing request and the manifest's address.
struct WordConnection {
  std::string id, label;
  std::uint64_t created_at = 0;
  std::optional<std::uint64_t> last_used_at;
};
struct WordCertificate {
  std::uint64_t expires_at = 0;
  bool trusted = false;
};
struct WordAddinStatus {
  bool enabled = false;
  bool uses_certificate = false;
  std::optional<std::uint16_t> https_port;
  std::uint16_t http_port = import_server::kDefaultPort;
  std::optional<bool> manifest_installed;
  std::optional<WordCertificate> certificate;
  std::vector<WordConnection> connections;
  std::optional<state::WordPairRequest> pending;
  std::string manifest_url;
};
WordAddinStatus status();

}  // namespace paperloom_lib::commands::word_addin
