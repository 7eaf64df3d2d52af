// Main windows: built from the configuration's "main" template, kept on the
// application's own pages, and opened afresh or with seeded local storage.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "core/json/read.h"

namespace paperloom_lib {

struct SeedEntry {
  std::string key;
  std::string value;
  bool append_label = false;
};

// Whether a main window may show the address: the application's own scheme on
// "localhost", http(s) on localhost, 127.0.0.1 or a *.localhost name, and about:.
bool is_internal_main_url(std::string_view url, std::string_view own_scheme);

// The first free "main-N" label (N from 2) among the open windows but quick-entry.
std::string next_window_label(const std::vector<std::string>& open_labels);

// True when any argument of the process (its name included) is "--start-hidden".
bool started_hidden();
bool started_hidden(const std::vector<std::string>& args);

// The script that writes the seeds into a new window's local storage.
std::string seed_script(const std::string& label, const std::vector<SeedEntry>& seeds);

paperloom_core::Result<shell::WindowPtr> build_orvanta_window(const AppHandle& app, shell::WindowConfig config,
                                              std::optional<std::string> init_script = std::nullopt);
paperloom_core::Status open_new_orvanta_window(const AppHandle& app);
paperloom_core::Result<std::string> open_seeded_orvanta_window(const AppHandle& app, const std::vector<SeedEntry>& seeds);

std::optional<std::string> focused_window_label(const AppHandle& app);
void emit_close_tab(const AppHandle& app, const std::string& label);

// The process's arguments as given at start (set once by run()).
void set_process_args(std::vector<std::string> args);
std::vector<std::string> process_args();

}  // namespace paperloom_lib

template <>
struct paperloom_core::json::Record<paperloom_lib::SeedEntry> {
  static constexpr std::string_view name = "SeedEntry";
  static constexpr auto fields = std::make_tuple(field("key", &paperloom_lib::SeedEntry::key),
                                                 field("value", &paperloom_lib::SeedEntry::value),
                                                 field("appendLabel", &paperloom_lib::SeedEntry::append_label));
};
