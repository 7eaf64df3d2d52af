// Test helpers: temporary folders and libraries, a recording event sink and a
// log capture. Everything real: files on disk, the real event path.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/events.h"
#include "core/log.h"

namespace paperloom_testing {

namespace fs = std::filesystem;
using paperloom_core::json::Json;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

// A library root: a folder with its hidden ".paperloom" folder, chosen as a
// library for this run (core/fs/chosen_roots.h).
class TempLibrary {
 public:
  TempLibrary();
  const fs::path& root() const { return dir_.path(); }
  fs::path hidden() const { return root() / ".paperloom"; }
  // Creates (if needed) and returns the folder of one paper.
  fs::path paper_dir(const std::string& id) const;

 private:
  TempDir dir_;
};

void write_file(const fs::path& p, std::string_view content);
std::string read_file(const fs::path& p);

// A YAML text whose nested aliases repeat `per`^`levels` nodes under `key`: a
// few hundred bytes that a reader without a bound would expand without end.
std::string yaml_nested_aliases(int levels, int per, const std::string& key = "title");

// The checkout the tests were built from; fixtures committed beside the tests live
// under it.
const fs::path& source_dir();
unsigned file_mode(const fs::path& p);  // permission bits

class RecordingSink final : public paperloom_core::events::EventSink {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  void emit_json(std::string name, Json payload) override;
  std::vector<Event> events() const;
  std::vector<Json> payloads(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  void clear();
  // Waits until at least `n` events of that name arrived.
  // Returns as soon as the n-th event has arrived; the limit only bounds a test
  // that is failing, so it is generous: a two-core machine running the whole
  // suite can take many seconds to schedule a background thread.
  bool wait_for(std::string_view name, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

std::shared_ptr<RecordingSink> recording_sink();

// Collects the log records written while it lives. A thread may still be handing
// over a record when the capture ends, so the records live in shared state.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<paperloom_core::log::Record> records() const;
  std::size_t count(paperloom_core::log::Level level, std::string_view message) const;

 private:
  struct State {
    std::mutex mutex;
    std::vector<paperloom_core::log::Record> records;
  };
  std::shared_ptr<State> state_;
  paperloom_core::log::Observer previous_;
};

}  // namespace paperloom_testing
