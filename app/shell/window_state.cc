#include "app/shell/window_state.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/pipeline/atomic.h"

namespace paperloom_lib::shell {

namespace {
constexpr std::string_view kWindowStateTarget = "paperloom_lib::shell::window_state";
}

WindowStateFile::WindowStateFile(std::filesystem::path file) : file_(std::move(file)) {
  if (file_.empty()) return;
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    paperloom_core::log::warn(kWindowStateTarget, "window state file does not parse; starting afresh",
                              {{"path", file_.string()}});
    return;
  }
  for (const auto& [label, v] : j.items()) {
    if (!v.is_object()) continue;
    SavedWindowState s;
    auto num = [&](const char* k) -> std::optional<int> {
      auto it = v.find(k);
      if (it == v.end() || !it->is_number_integer()) return std::nullopt;
      return it->get<int>();
    };
    auto flag = [&](const char* k, bool dflt) {
      auto it = v.find(k);
      return it != v.end() && it->is_boolean() ? it->get<bool>() : dflt;
    };
    s.width = num("width").value_or(0);
    s.height = num("height").value_or(0);
    s.x = num("x");
    s.y = num("y");
    s.maximized = flag("maximized", false);
    s.visible = flag("visible", true);
    s.fullscreen = flag("fullscreen", false);
    states_[label] = s;
  }
}

std::optional<SavedWindowState> WindowStateFile::get(const std::string& label) const {
  std::lock_guard lock(mu_);
  auto it = states_.find(label);
  if (it == states_.end()) return std::nullopt;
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
    std::lock_guard lock(mu_);
    for (const auto& [label, s] : states_) {
      nlohmann::ordered_json v{{"width", s.width}, {"height", s.height}};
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
