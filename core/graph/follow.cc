#include "core/graph/follow.h"

#include <sys/stat.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/graph/notes_scan.h"
#include "core/watch/service.h"

namespace paperloom_core::graph::follow {

namespace fs = std::filesystem;
using stamps::FileStamp;
using types::PaperBrief;

// The tables' types (used only here).
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// A stamp, and whether the watch sees every change of it.
struct Vouched {
  FileStamp stamp;
  bool vouched = false;
};

// What the watch's reader consults: replaced whole, never changed in place.
struct Tracking {
  TextSet folders;    // papers' folders, whose notes' stamps are kept
  TextSet ancestors;  // the folders between the library and those
};

// What the watch has read since the stamps were last brought up to date.
struct Marks {
  bool lost = false;        // the watch itself cannot vouch: watch again
  bool stale = false;       // every stamp afresh
  bool notes_tree = false;  // the notes walked again
  bool papers_all = false;  // every paper's note afresh
  TextSet notes_changed;
  TextSet folders_changed;
};

namespace {

std::string without_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool lies_below(std::string_view p, std::string_view dir) {
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}

bool hidden_or_modules(std::string_view name) { return !name.empty() && (name.front() == '.' || name == "node_modules"); }

// Whether a change at `rel` (below the notes folder, "" for the folder itself,
// otherwise beginning with "/") can change what the notes walk finds: not below
// a folder the walk leaves out, nor a name it leaves out, except the marker that
// stops it entering its neighbours.
bool notes_relevant(std::string_view rel) {
  while (!rel.empty()) {
    rel.remove_prefix(1);
    const auto slash = rel.find('/');
    const std::string_view name = rel.substr(0, slash);
    if (slash == std::string_view::npos) return name == ".universe-repo.json" || !hidden_or_modules(name);
    if (hidden_or_modules(name)) return false;
    rel.remove_prefix(slash);
  }
  return true;
}

// Network file systems and user-space ones: other machines and servers change
// them without this kernel's knowing.
bool local_file_system(const std::string& root) {
  struct statfs s {};
  if (::statfs(root.c_str(), &s) != 0) return false;
  switch (static_cast<std::uint64_t>(s.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x73757245:  // Coda
    case 0x5346414F:  // AFS
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x564C:      // NCP
    case 0x01161970:  // GFS2
    case 0x7461636F:  // OCFS2
    case 0x0BD00BD0:  // Lustre
      return false;
    default:
      return true;
  }
}

constexpr auto kRetry = std::chrono::seconds(10);

}  // namespace

struct Followed {
  explicit Followed(std::string r) : root(std::move(r)), notes_dir(root + "/notes") {}

  const std::string root;       // as watched: no trailing separator
  const std::string notes_dir;  // root + "/notes"

  // The watch's side, taken by the reader of the kernel's queue.
  std::mutex ev_mu;
  Marks marks;
  std::shared_ptr<const Tracking> tracking;
  std::shared_ptr<const TextSet> tracked_notes;  // the notes whose stamps are kept

  // The fingerprint's side: one at a time brings the stamps up to date.
  std::mutex work_mu;
  bool built = false;
  std::uint64_t dev = 0, ino = 0;
  std::chrono::steady_clock::time_point retry_at{};
  struct Note {
    std::string path;
    std::string text;
    FileStamp stamp;
  };
  std::vector<Note> notes;  // in path order
  bool notes_vouched = false;
  TextMap<std::size_t> note_at;
  TextMap<Vouched> papers;  // by folder, as the requests spell it
  std::vector<std::pair<const std::string*, Vouched*>> unvouched;  // of `papers`, looked up on every call

  // Last: it ends first, and its reader then never calls on_read again.
  watch::Subscription sub;

  void on_read(const watch::Change& c);
  bool watch_again();
  std::optional<InputStamps> take(const std::vector<const PaperBrief*>& list);

 private:
  void publish();
  void publish_notes();
  bool covered(const std::string& folder) const;
  std::vector<fs::path> walk_notes();
};

void Followed::on_read(const watch::Change& c) {
  std::lock_guard lock(ev_mu);
  if (c.paths.empty()) {
    marks.lost = true;
    return;
  }
  const std::string& p = c.paths.front().native();
  if (p == root) {
    marks.lost = true;
    return;
  }
  const std::shared_ptr<const Tracking>& t = tracking;
  if ((p == notes_dir || lies_below(p, notes_dir)) && notes_relevant(std::string_view(p).substr(notes_dir.size()))) {
    const bool content = c.kind == watch::ChangeKind::ModifyData || c.kind == watch::ChangeKind::ModifyMetadata;
    if (content && tracked_notes && tracked_notes->contains(p)) marks.notes_changed.insert(p);
    else marks.notes_tree = true;
  }
  if (!t) return;
  if (t->folders.contains(p)) {
    marks.folders_changed.insert(p);
    return;
  }
  const auto slash = p.rfind('/');
  if (slash != std::string::npos && std::string_view(p).substr(slash + 1) == "notes.md") {
    const std::string_view folder(p.data(), slash);
    if (t->folders.contains(folder)) {
      marks.folders_changed.emplace(folder);
      return;
    }
  }
  if (t->ancestors.contains(p)) marks.papers_all = true;
}

bool Followed::watch_again() {
  sub = {};
  built = false;
  std::uint64_t d0 = 0, i0 = 0, d1 = 0, i1 = 0;
  if (!stamps::identity_of(root.c_str(), d0, i0)) return false;
  const watch::Options options{.recursive = true,
                               .files_too = false,
                               .settle = watch::Settle::Quiet,
                               .interval = std::chrono::milliseconds(250),
                               .on_read = [this](const watch::Change& c) { on_read(c); }};
  auto s = watch::subscribe(root, options, [](const watch::Batch&) {});
  if (!s) return false;
  // The watch holds the folder found before it began, and no other.
  if (!stamps::identity_of(root.c_str(), d1, i1) || d0 != d1 || i0 != i1) return false;
  sub = std::move(*s);
  dev = d1;
  ino = i1;
  return true;
}

// The reader learns of folders before their stamps are taken, so that no change
// falls between the look-up and the watch's knowing what to mark.
void Followed::publish() {
  // Only this side replaces it (under work_mu): read here without the reader's lock.
  if (tracking && tracking->folders.size() == papers.size() &&
      std::all_of(papers.begin(), papers.end(), [&](const auto& e) { return tracking->folders.contains(e.first); })) {
    return;
  }
  auto t = std::make_shared<Tracking>();
  t->folders.reserve(papers.size());
  for (const auto& [folder, v] : papers) {
    t->folders.insert(folder);
    if (!lies_below(folder, root)) continue;
    for (auto slash = folder.find('/', root.size() + 1); slash != std::string::npos;
         slash = folder.find('/', slash + 1)) {
      t->ancestors.insert(folder.substr(0, slash));
    }
  }
  std::lock_guard lock(ev_mu);
  tracking = std::move(t);
}

// A note's stamp is kept only once the reader knows the note.
void Followed::publish_notes() {
  auto t = std::make_shared<TextSet>();
  t->reserve(notes.size());
  for (const auto& n : notes) t->insert(n.path);
  std::lock_guard lock(ev_mu);
  tracked_notes = std::move(t);
}

// Every change of what the folder holds reaches the watch: the folder and each
// one between it and the library is watched, or the first that is not is absent
// (its making is seen in its watched parent).
bool Followed::covered(const std::string& folder) const {
  if (!lies_below(folder, root)) return false;
  for (std::size_t at = root.size() + 1;; ++at) {
    const std::size_t slash = folder.find('/', at);
    const std::string_view name = std::string_view(folder).substr(at, slash == std::string::npos ? slash : slash - at);
    if (name.empty() || name == "." || name == "..") return false;
    const std::string_view upto = std::string_view(folder).substr(0, slash);
    if (!sub.watches(upto)) {
      struct stat st {};
      if (::lstat(std::string(upto).c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
      return !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode);
    }
    if (slash == std::string::npos) return true;
    at = slash;
  }
}

// The papers' notes' stamps afresh, each vouched for when its folder is covered.
// The notes found now, in path order, and whether the watch sees every folder
// the walk read.
std::vector<fs::path> Followed::walk_notes() {
  std::vector<fs::path> entered;
  auto found = notes_scan::walk_notes_dir(fs::path(notes_dir), &entered);
  std::sort(found.begin(), found.end());  // component by component
  struct stat st {};
  const bool examined = ::lstat(notes_dir.c_str(), &st) == 0;
  const bool absent = !examined && (errno == ENOENT || errno == ENOTDIR);
  const bool plain_folder = examined && S_ISDIR(st.st_mode);
  notes_vouched = absent || (plain_folder && std::all_of(entered.begin(), entered.end(), [&](const fs::path& d) {
                                             return sub.watches(d.native());
                                           }));
  return found;
}

std::optional<InputStamps> Followed::take(const std::vector<const PaperBrief*>& list) {
  const auto now = std::chrono::steady_clock::now();
  const bool live = sub && sub.sync();
  std::uint64_t d = 0, i = 0;
  const bool same = live && stamps::identity_of(root.c_str(), d, i) && d == dev && i == ino;
  Marks m;
  {
    std::lock_guard lock(ev_mu);
    m = std::exchange(marks, Marks{});
  }
  if (!same || m.lost) {
    if (now < retry_at) return std::nullopt;
    if (!watch_again()) {
      retry_at = now + kRetry;
      return std::nullopt;
    }
  }

  // Taken afresh, a table grown well past the request holds its folders alone.
  // Folders new to it are made known before any stamp is taken.
  const bool all = !built || m.stale;
  if (all && papers.size() > 2 * list.size() + 64) papers.clear();
  if (all) unvouched.clear();
  bool added = false;
  std::vector<Vouched*> at;
  at.reserve(list.size());
  for (const PaperBrief* p : list) {
    auto [it, is_new] = papers.try_emplace(p->folder_path);
    added |= is_new;
    at.push_back(&it->second);
  }
  if (all || added) publish();
  const bool walk = all || m.notes_tree || !notes_vouched;
  const std::vector<fs::path> found = walk ? walk_notes() : std::vector<fs::path>{};
  if (!walk) {
    for (const auto& path : m.notes_changed) {
      auto it = note_at.find(path);
      if (it == note_at.end()) continue;
      const stamps::OwnStamp s = stamps::own_stamp_of(path.c_str());
      notes[it->second].stamp = s.stamp;
      if (!s.plain) notes_vouched = false;
    }
  }
  std::vector<std::pair<const std::string*, Vouched*>> again;
  if (all || added || m.papers_all) {
    for (auto& [folder, v] : papers) {
      if (all || m.papers_all || !v.vouched) again.emplace_back(&folder, &v);
    }
  } else {
    for (const auto& folder : m.folders_changed) {
      if (auto it = papers.find(folder); it != papers.end()) again.emplace_back(&it->first, &it->second);
    }
    for (const auto& [folder, v] : unvouched) again.emplace_back(folder, v);
  }

  // One batch of look-ups: the notes found, then the papers' notes. Whether a
  // paper's folder is covered is asked before its stamp is taken: a folder
  // watched only later is seen made, and marked, by its parent's watch.
  std::vector<std::string> paths;
  std::vector<bool> seen;
  paths.reserve(found.size() + again.size());
  seen.reserve(again.size());
  for (const auto& p : found) paths.push_back(p.native());
  for (const auto& [folder, v] : again) {
    paths.push_back(notes_scan::paper_note_path(*folder));
    seen.push_back(notes_scan::separator_of(*folder) == '/' && covered(*folder));
  }
  const std::vector<stamps::OwnStamp> got = stamps::own_stamps_of(root, paths);
  if (walk) {
    notes.clear();
    note_at.clear();
    notes.reserve(found.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
      if (!got[i].plain) notes_vouched = false;
      note_at.emplace(paths[i], notes.size());
      notes.push_back({std::move(paths[i]), notes_scan::path_text(found[i]), got[i].stamp});
    }
    publish_notes();
  }
  for (std::size_t i = 0; i < again.size(); ++i) {
    const stamps::OwnStamp& g = got[found.size() + i];
    *again[i].second = {g.stamp, g.plain && seen[i]};
  }
  if (all || added || m.papers_all || !m.folders_changed.empty()) {
    unvouched.clear();
    for (auto& [folder, v] : papers) {
      if (!v.vouched) unvouched.emplace_back(&folder, &v);
    }
  }
  built = true;

  InputStamps out;
  out.notes.reserve(notes.size());
  for (const auto& n : notes) out.notes.emplace_back(n.text, n.stamp);
  out.papers.reserve(list.size());
  for (const Vouched* v : at) out.papers.push_back(v->stamp);
  return out;
}

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::weak_ptr<Followed>> by_root;
};
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::shared_ptr<Followed> followed(const std::string& root_path) {
  const std::string root = without_trailing_slashes(root_path);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.by_root.find(root);
  return it == r.by_root.end() ? nullptr : it->second.lock();
}

}  // namespace

Follow follow(const std::string& root_path) {
  const std::string root = without_trailing_slashes(root_path);
  if (root.size() < 2 || root.front() != '/') return {};
  if (auto f = followed(root)) return Follow(std::move(f));
  if (!local_file_system(root)) return {};
  // Watched outside the registry's lock: the first walk of a large library takes a while.
  auto f = std::make_shared<Followed>(root);
  {
    std::lock_guard work(f->work_mu);
    if (!f->watch_again()) return {};
  }
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.by_root, [](const auto& e) { return e.second.expired(); });
  auto& slot = r.by_root[root];
  if (auto other = slot.lock()) return Follow(std::move(other));
  slot = f;
  return Follow(std::move(f));
}

InputStamps look_up(const std::string& root_path, const std::vector<const PaperBrief*>& papers) {
  auto notes = notes_scan::walk_notes_dir(fs::path(root_path) / "notes");
  std::sort(notes.begin(), notes.end());  // component by component
  // Every stamp first, the notes' then the papers' notes'.
  std::vector<std::string> paths;
  paths.reserve(notes.size() + papers.size());
  for (const auto& n : notes) paths.push_back(n.native());
  for (const PaperBrief* p : papers) paths.push_back(notes_scan::paper_note_path(p->folder_path));
  const std::vector<FileStamp> all = stamps::stamps_of(root_path, paths);
  InputStamps out;
  out.notes.reserve(notes.size());
  for (std::size_t i = 0; i < notes.size(); ++i) out.notes.emplace_back(notes_scan::path_text(notes[i]), all[i]);
  out.papers.assign(all.begin() + static_cast<std::ptrdiff_t>(notes.size()), all.end());
  return out;
}

InputStamps input_stamps(const std::string& root_path, const std::vector<const PaperBrief*>& papers) {
  if (auto f = followed(root_path)) {
    std::lock_guard work(f->work_mu);
    if (auto out = f->take(papers)) return std::move(*out);
  }
  return look_up(root_path, papers);
}

void forget_for_tests() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& [root, weak] : r.by_root) {
    if (auto f = weak.lock()) {
      std::lock_guard ev(f->ev_mu);
      f->marks.stale = true;
    }
  }
}

}  // namespace paperloom_core::graph::follow
