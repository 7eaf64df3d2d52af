/*
 * Reduces each batch from the watch service to one front-end event or none. start_watch()
 * subscribes to a root and keeps the subscription in a registry under an id until stop_watch()
 * takes it out. For a batch, the callback first passes the paths to the README upkeep; then
 * batch_payload() drops noise and repository clones and sorts the rest with classify_path() into
 * folder names or a reload of the tree. The callback works on its own copies and does not touch
 * the registry, whose mutex guards starting and stopping only.
 */
#include "app/watcher/watcher.h"

#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include <unicode/utf8.h>

#include "app/universe/readme_index.h"
#include "core/graph/follow.h"
#include "core/readme_index/readme_index.h"

namespace paperloom_lib::watcher {

using paperloom_core::json::Json;

std::atomic<std::uint64_t> NEXT_ID{1};

namespace {

// A library's watch, and its research graph's fingerprint followed while it is open.
struct Watch {
  paperloom_core::watch::Subscription subscription;
  paperloom_core::graph::follow::Follow graph;
};

struct Registry {
  std::mutex mu;
  std::unordered_map<std::uint64_t, Watch> watches;
};

Registry& watchers() {
  static Registry* r = new Registry;  // lives to the end of the process, the watch service included
  return *r;
}

// U8_NEXT moves i past one character and sets c negative on an ill-formed sequence; an empty
// string passes.
bool valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto len = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

std::string ascii_lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The part after the last dot; none for names without a dot, with only a leading
// dot (".gitignore"), or "..".
std::optional<std::string> extension(const std::string& name) {
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  // "a.tar.gz" gives "gz"; a name ending in a dot gives an empty extension, not none.
  return name.substr(dot + 1);
}

// For root /lib, the path /lib/a/b.md gives {"a", "b.md"}, the root itself an empty list, and a
// path outside it nothing.
std::optional<std::vector<std::string>> relative_components(const fs::path& root, const fs::path& path) {
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *r != *p) return std::nullopt;
  }
  std::vector<std::string> out;
  for (; p != path.end(); ++p) {
    if (!p->empty()) out.push_back(p->string());
  }
  return out;
}

}  // namespace

bool is_structural(ChangeKind kind) {
  return kind == ChangeKind::Create || kind == ChangeKind::Remove || kind == ChangeKind::ModifyName;
}

// Whole components are compared, case included, so ".github" and ".Trash" are not noise. Folders
// above the root count as well.
bool is_noise_path(const fs::path& path) {
  for (const auto& part : path) {
    const std::string c = part.string();
    if (c == ".git" || c == ".trash" || c == ".obsidian" || c == ".paperloom" || c == "paperloom.json") return true;
  }
  return false;
}

bool is_inside_repo_clone(const fs::path& root, const fs::path& path, std::map<fs::path, bool>& memo) {
  auto rel = relative_components(root, path);
  if (!rel) return false;
  const std::size_t n = rel->size();
  fs::path dir = root;
  // For a/b/c.md only root/a is tested; a marker in the root itself is not looked at. The n > 2
  // test keeps n - 2 from wrapping round to a huge unsigned value.
  for (std::size_t i = 0; n > 2 && i < n - 2; ++i) {
    dir /= (*rel)[i];
    auto it = memo.find(dir);
    bool marker;
    if (it != memo.end()) {
      marker = it->second;
    } else {
      std::error_code ec;
      marker = fs::is_regular_file(dir / ".universe-repo.json", ec);
      // Absence is remembered too, so a folder is looked up on disk once per memo.
      memo.emplace(dir, marker);
    }
    if (marker) return true;
  }
  return false;
}

PathClass classify_path(const fs::path& root, const fs::path& path, bool structural) {
  if (is_noise_path(path)) return {PathClass::Ignore, {}};
  const std::string name = path.filename().string();
  const auto ext = extension(name);
  const std::string lext = ext ? ascii_lower(*ext) : std::string();
  // A ".space" entry matters at any depth when it appears, goes or is renamed, but not when its
  // content changes.
  if (ext && lext == "space") return {structural ? PathClass::Tree : PathClass::Ignore, {}};
  if (ascii_lower(name) == ".universe-links.json") return {PathClass::Ignore, {}};
  if (!structural && ext && (lext == "excalidraw" || lext == "graph")) return {PathClass::Ignore, {}};
  auto rel = relative_components(root, path);
  // The root itself, or a path outside it, has no folder to name, so the whole tree is reloaded.
  if (!rel || rel->empty()) return {PathClass::Tree, {}};
  if (rel->size() == 1) {
    const std::string& only = (*rel)[0];
    if (!valid_utf8(only)) return {PathClass::Tree, {}};
    if (paperloom_core::readme_index::is_readme_file_name(only)) return {PathClass::Ignore, {}};
    return {PathClass::Tree, {}};
  }
  // A name that is not UTF-8 cannot be sent as JSON text, so the tree is reloaded instead.
  // Otherwise attention/notes/x.md is reported as "attention", however deep it lies.
  if (!valid_utf8((*rel)[0])) return {PathClass::Tree, {}};
  return {PathClass::PaperFolder, (*rel)[0]};
}

std::optional<Json> batch_payload(const std::string& root_text, const Batch& batch) {
  if (!batch.errors.empty() || batch.events.empty()) return std::nullopt;
  const fs::path root(root_text);
  std::set<std::string> names;  // byte order
  bool tree = false;
  std::map<fs::path, bool> memo;
  for (const auto& ev : batch.events) {
    const bool structural = is_structural(ev.kind);
    for (const auto& p : ev.paths) {
      if (is_noise_path(p)) continue;
      if (is_inside_repo_clone(root, p, memo)) continue;
      const PathClass c = classify_path(root, p, structural);
      if (c.kind == PathClass::PaperFolder) names.insert(c.name);
      else if (c.kind == PathClass::Tree) tree = true;
    }
  }
  // An empty list asks for a full reload, so a batch of ignored paths has to stop here and send
  // nothing.
  if (names.empty() && !tree) return std::nullopt;
  Json folders = Json::array();
  if (!tree) {
    for (const auto& n : names) folders.push_back(n);
  }
  return Json{{"rootPath", root_text}, {"paperFolders", std::move(folders)}};
}

// Paths go in unfiltered, noise included; batch_payload() filters only for its own event.
bool nudge_readme_upkeep(const std::string& root_text, const Batch& batch) {
  std::vector<fs::path> changed;
  for (const auto& ev : batch.events) changed.insert(changed.end(), ev.paths.begin(), ev.paths.end());
  return paperloom_lib::universe::readme_index::nudge_for_paths(root_text, changed);
}

paperloom_core::Result<std::uint64_t> start_watch(const std::string& root_text, paperloom_core::events::SinkPtr events) {
  const std::uint64_t id = NEXT_ID.fetch_add(1);
  std::error_code ec;
  if (!fs::exists(root_text, ec)) {
    return std::unexpected(paperloom_core::Error::io(std::error_code(ENOENT, std::system_category())));
  }
  const paperloom_core::watch::Options options{.recursive = true,
                                               .files_too = true,
                                               .settle = paperloom_core::watch::Settle::Quiet,
                                               .interval = std::chrono::milliseconds(250)};
  auto w = paperloom_core::watch::subscribe(root_text, options, [root_text, events](const Batch& batch) {
    nudge_readme_upkeep(root_text, batch);
    if (auto payload = batch_payload(root_text, batch); payload && events) {
      events->emit_json("workspace:changed", std::move(*payload));
    }
  });
  if (!w) return std::unexpected(paperloom_core::Error::io(w.error()));
  // Both parts are started before the lock is taken, so other starts and stops do not wait for
  // them.
  Watch watch{std::move(*w), paperloom_core::graph::follow::follow(root_text)};
  auto& reg = watchers();
  std::lock_guard lock(reg.mu);
  reg.watches[id] = std::move(watch);
  return id;
}

void stop_watch(std::uint64_t id) {
  Watch gone;  // ends after the lock is released
  auto& reg = watchers();
  std::lock_guard lock(reg.mu);
  if (auto it = reg.watches.find(id); it != reg.watches.end()) {
    // Moved out first, so erase() has only an emptied entry to destroy under the lock.
    gone = std::move(it->second);
    reg.watches.erase(it);
  }
}

}  // namespace paperloom_lib::watcher
