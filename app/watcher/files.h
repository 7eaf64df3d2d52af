// File watches of the front end. A watch observes the folder of its file (so a
// replace-by-rename is seen) and, for each debounced batch of folder events,
// compares the file's stat signature with the last one seen and with the one the
// application's own last write left.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/events.h"

namespace paperloom_lib::watcher::files {

// "<mtime ms>:<size>" of the file (links followed), or "missing".
std::string stat_sig(const std::filesystem::path& path);
// The same of a status already taken.
std::string stat_sig(const struct stat& st);
// The path with links, "." and ".." resolved, or unchanged when that fails.
std::filesystem::path canonical(const std::filesystem::path& path);
// Marks the current signature of the file as the application's own write, for
// every watch of that file.
void record_self_write(const std::filesystem::path& path);

// Brackets one write of the application to a watched file. While it lasts, the
// watches of that file hold back their judgement, so a batch that arrives
// between the rename and the record cannot report our own write; at its end the
// write is recorded (when it succeeded) and a held-back batch is judged. The
// write is recorded by the status of the file it wrote, taken from that file's
// descriptor (WriteOptions::written): another program's change that lands after
// the rename, before the bracket ends, differs from it and is reported.
class SelfWrite {
 public:
  explicit SelfWrite(const std::filesystem::path& path);
  ~SelfWrite();  // a write that never called succeeded() counts as failed
  SelfWrite(const SelfWrite&) = delete;
  SelfWrite& operator=(const SelfWrite&) = delete;
  void succeeded(const struct stat& written);

 private:
  void finish(const struct stat* written);
  std::filesystem::path path_;
  std::vector<std::uint64_t> ids_;
  bool finished_ = false;
};

// Starts a watch of one file; its changes are sent to `sink` as "fs:file-changed"
// with the watch id. Answers the id.
paperloom_core::Result<std::uint64_t> watch_file(const std::string& file_path, paperloom_core::events::SinkPtr sink);
paperloom_core::Status unwatch_file(std::uint64_t id);

}  // namespace paperloom_lib::watcher::files
