// The window-state service's file: the last size, position and states of every
// window by label, restored when a window of that label is built again.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.h"

namespace paperloom_lib::shell {

struct SavedWindowState {
  int width = 0;
  int height = 0;
  std::optional<int> x;
  std::optional<int> y;
  bool maximized = false;
  bool visible = true;
  bool fullscreen = false;
};

class WindowStateFile {
 public:
  explicit WindowStateFile(std::filesystem::path file);

  std::optional<SavedWindowState> get(const std::string& label) const;
  void put(const std::string& label, const SavedWindowState& state);
  // Writes the whole file atomically.
  paperloom_core::Status save() const;

 private:
  std::filesystem::path file_;
  mutable std::mutex mu_;
  std::map<std::string, SavedWindowState> states_;
};

}  // namespace paperloom_lib::shell
