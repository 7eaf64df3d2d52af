// A recursive file-system watcher with debouncing, on inotify: changes are held
// until the watched tree has been quiet for the debounce interval, repeated
// changes of one path are merged, and the handler gets one batch at a time on the
// watcher's own thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace paperloom_lib::watcher {

enum class ChangeKind { Create, Remove, ModifyData, ModifyMetadata, ModifyName, Access, Other };

struct Change {
  ChangeKind kind;
  std::vector<std::filesystem::path> paths;
};

struct Batch {
  std::vector<Change> events;
  std::vector<std::string> errors;  // a batch holds either events or errors
};

class DebouncedWatcher {
 public:
  using Handler = std::function<void(const Batch&)>;

  // Starts the watcher thread; nothing is watched until watch() is called.
  static paperloom_core::Result<std::unique_ptr<DebouncedWatcher>> create(std::chrono::milliseconds quiet,
                                                                         Handler handler);
  virtual ~DebouncedWatcher() = default;
  // Watches `root` (and, when recursive, every folder below it, present and future).
  virtual paperloom_core::Status watch(const std::filesystem::path& root, bool recursive) = 0;
};

}  // namespace paperloom_lib::watcher
