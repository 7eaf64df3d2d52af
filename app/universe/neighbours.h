// The services of other subsystems that a library root's life calls on: the git
// synchronisation loop of a root, the root's workspace-state owner and the menu
// state that knows which window shows which root. Each owner plugs its function
// in when it joins the program; until then a call finds nothing to do.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/universe_settings.h"

namespace paperloom_lib::universe::neighbours {

using GitAutocommitSettings = paperloom_core::universe_settings::GitAutocommitSettings;

// Brings the root's git loop in line with its settings (start, restart, stop).
using ReconcileFn = std::function<void(const std::string& root, const GitAutocommitSettings&)>;
// Stops the root's git loop, if one runs.
using StopLoopFn = std::function<void(const std::string& root)>;
// Writes the root's pending workspace state now; nothing when no owner runs
// for the root (none is started), else the flush's outcome.
using FlushFn = std::function<std::optional<paperloom_core::Status>(const std::string& root)>;
// True when another window than `window_label`, still open, has reported `root` open.
using OtherWindowFn = std::function<bool(const std::string& window_label, const std::string& root)>;

void set_reconcile(ReconcileFn fn);
void set_stop_git_loop(StopLoopFn fn);
void set_flush_workspace(FlushFn fn);
void set_other_window_uses_root(OtherWindowFn fn);

void reconcile(const std::string& root, const GitAutocommitSettings& settings);
void stop_git_loop(const std::string& root);
std::optional<paperloom_core::Status> flush_workspace(const std::string& root);
bool other_window_uses_root(const std::string& window_label, const std::string& root);

}  // namespace paperloom_lib::universe::neighbours
