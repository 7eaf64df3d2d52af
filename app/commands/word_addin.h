// The Word add-in's managed state, its stored settings (key "wordAddin" of
// settings.json), the application's side of its API and the manifest.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "app/commands/word_addin/api.h"
#include "app/commands/word_addin/state.h"
#include "app/process/paths.h"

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

}  // namespace paperloom_lib::commands::word_addin
