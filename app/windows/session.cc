/*
 * Remembers which extra main windows are open and reopens them from a JSON list of labels.
 * Persisting always rewrites the whole list from the host's current windows, under a lock shared
 * by the writers. Restoring reads the list back, treats an unreadable one as empty, and builds
 * each window from the configured main window with only the label changed.
 */
#include "app/windows/session.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "app/windows/windows.h"
#include "core/json/read.h"
#include "core/log.h"

namespace paperloom_lib {

namespace fs = std::filesystem;

namespace {
// Writers run on the main thread and on runtime threads; one lock keeps their
// bytes from mixing, so the file always holds one complete list.
std::mutex session_mu;
}  // namespace

fs::path session_file(const AppPaths& paths) { return paths.data_dir / "windows.json"; }

// Best effort: failures aren't reported to the caller.
void write_session_labels(const AppPaths& paths, const std::vector<std::string>& labels) {
  const fs::path file = session_file(paths);
  std::string text;
  try {
    // Serialized before the file is opened, because opening truncates it: if this throws, the
    // previous list is still intact.
    text = paperloom_core::json::dump_compact(paperloom_core::json::Json(labels));
  } catch (...) {
    return;
  }
  std::lock_guard lock(session_mu);
  std::error_code ec;
  // The error code only keeps this from throwing; if the directory can't be made, the open below
  // fails and ends the write.
  if (file.has_parent_path()) fs::create_directories(file.parent_path(), ec);
  // A direct write, as the file's readers expect: a short file reads as absent.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::size_t off = 0;
  // A write may accept fewer bytes than asked, so the loop goes on from the offset reached.
  while (off < text.size()) {
    const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Labels from the host that start with "main-": "main-2" is kept, "main" and other windows are
// not. Without a host the list is empty.
std::vector<std::string> session_labels(const AppHandle& app, const std::string* excluding) {
  std::vector<std::string> out;
  if (!app.host) return out;
  for (const auto& l : app.host->window_labels()) {
    if (!l.starts_with("main-")) continue;
    // Leaves out a window that the host may still list, such as one about to go away.
    if (excluding && l == *excluding) continue;
    out.push_back(l);
  }
  return out;
}

void persist_session_windows(const AppHandle& app) { write_session_labels(app.paths, session_labels(app)); }

void persist_session_windows_excluding(const AppHandle& app, const std::string& label) {
  write_session_labels(app.paths, session_labels(app, &label));
}

// A missing file, broken JSON or JSON that isn't a list of strings all give an empty list, so
// callers need no error path.
std::vector<std::string> read_session_labels(const AppPaths& paths) {
  std::ifstream in(session_file(paths), std::ios::binary);
  if (!in) return {};
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto labels = paperloom_core::json::read_text<std::vector<std::string>>(text);
  if (!labels) return {};
  return std::move(*labels);
}

// Does nothing without a host or a configuration. A window that fails to build is logged and
// skipped, and the remaining labels are still tried.
void restore_session_windows(const AppHandle& app) {
  if (!app.host || !app.config) return;
  const shell::WindowConfig* tmpl = app.config->main_window();
  for (const auto& label : read_session_labels(app.paths)) {
    // The file's content isn't assumed to follow the writer's filter, so "main" is skipped here
    // again.
    if (label == "main") continue;
    // Also covers a label listed twice: once the first is built and known to the host, the second
    // is passed over.
    if (app.host->window(label)) continue;
    if (!tmpl) continue;
    // A copy per window, so that setting the label leaves the shared template alone.
    shell::WindowConfig config = *tmpl;
    config.label = label;
    auto built = build_orvanta_window(app, std::move(config));
    if (!built) {
      paperloom_core::log::warn("paperloom_lib", "failed to restore window " + label + ": " + built.error().display());
      continue;
    }
    (void)app.host->restore_window_state(label, shell::window_state::kAll);
  }
}

}  // namespace paperloom_lib
