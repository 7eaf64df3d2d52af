/*
 * Keeps window states in a map by label, filled from a JSON file at construction and written back
 * as a whole by save. Between the two, get and put work on memory alone under one mutex, so a
 * change reaches the disk only with the next save.
 */
#include "app/shell/window_state.h"

#include <nlohmann/json.hpp>

#include "core/fs/read.h"
#include "core/json/read.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/json/bounded.h"

// A window's saved state: a member of another type keeps its default, so one
// odd value does not cost the window its other settings.
template <>
struct paperloom_core::json::Record<paperloom_lib::shell::SavedWindowState> {
  using S = paperloom_lib::shell::SavedWindowState;
  static constexpr std::string_view name = "SavedWindowState";
  static constexpr bool sequence_form = false;
  // These names must match the keys that save writes; a renamed one would silently read back as
  // its default.
  static constexpr auto fields = std::make_tuple(
      lenient_field("width", &S::width), lenient_field("height", &S::height), lenient_field("x", &S::x),
      lenient_field("y", &S::y), lenient_field("maximized", &S::maximized), lenient_field("visible", &S::visible),
      lenient_field("fullscreen", &S::fullscreen));
};

namespace paperloom_lib::shell {

namespace {
constexpr std::string_view kWindowStateTarget = "paperloom_lib::shell::window_state";
}

WindowStateFile::WindowStateFile(std::filesystem::path file) : file_(std::move(file)) {
  // An empty path gives a store that lives in memory only; save then succeeds without writing.
  if (file_.empty()) return;
  auto text = paperloom_core::files::read_all(file_);
  if (!text) return;
  const auto j = paperloom_core::json::parse_outside_or_discarded<paperloom_core::json::Json>(*text);
  if (j.is_discarded() || !j.is_object()) {
    paperloom_core::log::warn(kWindowStateTarget, "window state file does not parse; starting afresh",
                              {{"path", file_.string()}});
    return;
  }
  for (const auto& [label, v] : j.items()) {
    // An entry that cannot be read is skipped and the other windows still load. No lock is needed,
    // as no other thread can hold the object during construction.
    if (auto s = paperloom_core::json::read<SavedWindowState>(v)) states_[label] = *s;
  }
}

std::optional<SavedWindowState> WindowStateFile::get(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
  // Returned by value, so the caller keeps nothing that points into the map once the lock is gone.
  return it->second;
}

void WindowStateFile::put(const std::string& label, const SavedWindowState& state) {
  std::lock_guard lock(mu_);
  states_[label] = state;
}

paperloom_core::Status WindowStateFile::save() const {
  if (file_.empty()) return {};
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  {
    // Covers only the copying into JSON, so get and put do not wait for the disk.
    std::lock_guard lock(mu_);
    for (const auto& [label, s] : states_) {
      nlohmann::ordered_json v{{"width", s.width}, {"height", s.height}};
      // An unset coordinate is left out, not written as 0, which would be a real position.
      if (s.x) v["x"] = *s.x;
      if (s.y) v["y"] = *s.y;
      v["maximized"] = s.maximized;
      v["visible"] = s.visible;
      v["fullscreen"] = s.fullscreen;
      j[label] = std::move(v);
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  const std::string text = j.dump(2);
  auto r = paperloom_core::pipeline::atomic::write_atomic_sync(file_, text);
  if (!r) return std::unexpected(paperloom_core::Error::io(r.error()));
  return {};
}

}  // namespace paperloom_lib::shell
