/*
 * Links paper folders to Zotero items and keeps the sync state of each library in
 * `.paperloom/zotero-sync.json`. A paper folder and a Zotero item are both turned into a
 * normalized `FieldView`, so that the two sides can be compared field by field;
 * `link_after_import` stores the first pair as the bases of later syncs. `try_begin` lets one run
 * at a time work on a root. The state file has its own lock per root, taken by the functions that
 * read, merge and write it, while `load_state` and `save_state` take none themselves.
 */
#include "core/fetch/zotero/sync.h"

#include <unordered_map>

#include <tuple>

#include "core/fetch/zotero/sync_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/fetch/metadata_writer.h"
#include "core/fetch/zotero/annotations.h"
#include "core/fetch/zotero/item.h"
#include "core/fs/read.h"
#include "core/pipeline/atomic.h"
#include "core/text/unicode.h"

namespace paperloom_core::fetch::zotero::sync {

namespace {

// Guards the set below, which holds the roots with a run in progress.
std::mutex g_mutex;
std::set<std::string>& in_flight() {
  static std::set<std::string> s;
  return s;
}

}  // namespace

// An empty root means the guard holds nothing. It has to return before locking: the temporary
// guard in `try_begin` is destroyed while that function still holds `g_mutex`, and locking it a
// second time would hang.
FlightGuard::~FlightGuard() {
  if (root_.empty()) return;
  std::lock_guard lock(g_mutex);
  in_flight().erase(root_);
}

// Empty when a run for this root is already going; otherwise the root stays taken until the guard
// is destroyed. Roots are compared as plain text, so callers must spell one library the same way.
std::optional<FlightGuard> try_begin(const std::string& root) {
  std::lock_guard lock(g_mutex);
  if (!in_flight().insert(root).second) return std::nullopt;
  return FlightGuard(root);
}

// Calls `fn` once for each index below `n` and returns when all calls are done. Calls may overlap
// and finish in any order, so `fn` may write only to what belongs to its index, and it must not
// throw: an exception that leaves a pool thread ends the program.
void for_each_parallel(std::size_t n, const std::function<void(std::size_t)>& fn) {
  unsigned cpus = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may use, which can be fewer than the
  // machine has.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
  else cpus = std::max(1u, std::thread::hardware_concurrency());
  // Small lists are not worth starting threads for. With 63 entries the caller does all the work;
  // with 200 entries and 8 processors there are four workers, three of them new threads.
  const unsigned n_threads = n < 64 ? 1u : std::min(4u, cpus);
  std::atomic<std::size_t> next = 0;
  auto worker = [&] {
    // Each worker takes the next free index, so a slow entry does not hold up the others. The
    // counter runs past `n` by one for each worker, which is how they stop.
    for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread is itself a worker.
  for (unsigned t = 1; t < n_threads; ++t) pool.emplace_back(worker);
  worker();
  for (auto& t : pool) t.join();
}

namespace {

// The paper's side of a comparison. It must fill and normalize the fields as `remote_view` does,
// or unchanged papers would look changed.
Result<link::FieldView> view_of(std::string_view metadata, const fs::path& folder, std::vector<std::string> collections) {
  auto m = metadata_writer::try_parse(metadata);
  if (!m) return std::unexpected(Error::msg("paper metadata.yaml is unreadable"));
  // An unreadable tag file is an error and not an empty list, which would look as if the user had
  // removed every tag.
  auto tags = read_tags_yaml_checked(folder / "tags.yaml");
  if (!tags) return std::unexpected(Error::msg("tags.yaml is unreadable"));
  link::FieldView v;
  v.title = m->title;
  v.authors = m->authors;
  v.abstract = m->abstract.value_or("");
  v.date = m->published.value_or("");
  v.venue = m->venue.value_or("");
  // A DOI that has no canonical form counts as none, on both sides.
  v.doi = m->doi ? canonical_doi(*m->doi).value_or("") : "";
  v.url = m->url.value_or("");
  v.tags = std::move(*tags);
  v.collections = std::move(collections);
  return v.normalized();
}

}  // namespace

// Returns the linked papers in path order. Without `views` only the links are read; with it, the
// papers it wants also get their local fields. A folder without a readable link or without a
// metadata.yaml is left out.
std::vector<LinkedPaper> scan_links(const fs::path& root, const ScanViews* views, bool sweep) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  // The error-code forms keep a failing folder from throwing: an unreadable root gives an empty
  // list, and an error midway ends the listing with what was found.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with('.')) continue;
    dirs.push_back(it->path());
  }
  // A directory lists its entries in no fixed order. The sorted index is also the slot in `found`,
  // so the result does not depend on which thread finishes first.
  std::sort(dirs.begin(), dirs.end());
  // Reading and parsing every link is most of a quiet run's start: a few readers share it.
  std::vector<std::optional<LinkedPaper>> found(dirs.size());
  for_each_parallel(dirs.size(), [&](std::size_t i) {
    const fs::path& d = dirs[i];
    // Only a writer that is gone left its temporaries: a live one (another run
    // of this process, another process) keeps them.
    if (sweep) (void)pipeline::atomic::sweep_dead_temporaries(d);
    // The link first, as most folders of a library have none; its read takes a
    // regular file only, so it needs no look of its own.
    auto l = link::read_link(d);
    if (!l) return;
    LinkedPaper lp{d.filename().string(), d, std::move(*l)};
    std::error_code ec;
    if (views && views->wanted(lp.link)) {
      // One read of metadata.yaml answers both whether it is there and what the paper holds.
      auto meta = paperloom_core::files::read_regular(d / "metadata.yaml");
      // A file that is there but could not be read keeps the paper in the list; only a missing one
      // drops it.
      if (!meta && !fs::is_regular_file(d / "metadata.yaml", ec)) return;
      // Set before the parse, so that `local` is present, with its default value, even when the
      // metadata or tags cannot be read.
      lp.local.emplace();
      if (meta) {
        if (auto v = view_of(*meta, d, views->collections_of(lp.paper_id))) *lp.local = std::move(*v);
      }
    } else if (!fs::is_regular_file(d / "metadata.yaml", ec)) {
      return;
    }
    found[i] = std::move(lp);
  });
  std::vector<LinkedPaper> out;
  for (auto& lp : found) {
    if (lp) out.push_back(std::move(*lp));
  }
  return out;
}

// Tells the caller which of the two files could not be read; `local_view` below gives up the
// reason for an empty result.
Result<link::FieldView> local_view_checked(const fs::path& folder, std::vector<std::string> collections) {
  auto bytes = paperloom_core::files::read_all(folder / "metadata.yaml");
  if (!bytes) return std::unexpected(Error::msg("paper metadata.yaml is unreadable"));
  return view_of(*bytes, folder, std::move(collections));
}

std::optional<link::FieldView> local_view(const fs::path& folder, std::vector<std::string> collections) {
  auto v = local_view_checked(folder, std::move(collections));
  if (!v) return std::nullopt;
  return std::move(*v);
}

// The Zotero side of a comparison, with missing fields as empty text.
link::FieldView remote_view(const ZoteroItem& item) {
  link::FieldView v;
  v.title = item.title.value_or("");
  for (const auto& c : item.creators) {
    // Editors and other roles are left out, as the local side has authors only.
    if (text::unicode::ascii_lower(c.creator_type) != "author") continue;
    if (auto n = format_creator(c)) v.authors.push_back(*n);
  }
  v.abstract = item.abstract_note ? strip_html(*item.abstract_note) : "";
  v.date = item.date.value_or("");
  // The first title that is not blank becomes the venue: a proceedings title of two spaces and the
  // publication title "Letters" give "Letters", and the conference name is not looked at.
  for (const auto* f : {&item.proceedings_title, &item.publication_title, &item.conference_name}) {
    if (*f && !text::unicode::trim(**f).empty()) {
      v.venue = **f;
      break;
    }
  }
  v.doi = item.doi ? canonical_doi(*item.doi).value_or("") : "";
  v.url = item.url.value_or("");
  v.tags = item.tags;
  v.collections = item.collections;
  return v.normalized();
}

// Records that a paper came from this item, with `placed_keys` as the files the import put in the
// folder. Without a readable local paper it does nothing and still succeeds.
Status link_after_import(const fs::path& folder, const ZoteroItem& item, const std::vector<std::string>& placed_keys) {
  auto local = local_view(folder, {});
  if (!local) return {};
  auto old = link::read_link(folder);
  if (old && !old->key.empty()) {
    if (old->key == item.key) {
      // A re-import of the same item only records the files it placed: the bases
      // still hold what the last sync agreed on, and a local edit not yet sent
      // stays pending instead of being taken as the common state.
      bool appended = false;
      // Only new keys are added: files A with placed A and B give A and B. When nothing is new,
      // the link file is not written at all.
      for (const auto& k : placed_keys) {
        if (std::find(old->files.begin(), old->files.end(), k) == old->files.end()) {
          old->files.push_back(k);
          appended = true;
        }
      }
      if (!appended) return {};
      auto w = link::write_link(folder, *old);
      if (!w) return std::unexpected(std::move(w.error()));
      return {};
    }
    // The paper stays with the item it is linked to, unless that item is gone.
    if (!old->deleted_remote) return {};
  }
  // Reached when there is no link yet, or when the linked item is gone from Zotero and this one
  // takes its place. Everything in the old link is then replaced.
  auto l = link::ZoteroLink::make(item.library, item.key);
  const link::FieldView remote = remote_view(item);
  l.item_version = item.version;
  std::tie(l.base_local, l.base_remote) = first_link_bases(*local, remote);
  // The import has just merged the item's tags into tags.yaml, so they are common
  // ground: with an empty base every one would count as added in Zotero, and a tag
  // the user removes before the first sync would come back.
  l.base_remote.tags = remote.tags;
  l.annotations = annotation_map(item);
  for (const auto& a : item.attachments) l.attachments.push_back(a.key);
  l.attachments_hash = attachments_hash(item);
  l.notes_hash = link::hash_hex({notes_text(item)});
  // Built from the hashes and the annotation map set just above, so it has to come after them.
  l.remote_hash = remote_hash(remote, l.notes_hash, l.attachments_hash, l.annotations);
  l.files = placed_keys;
  auto w = link::write_link(folder, l);
  if (!w) return std::unexpected(std::move(w.error()));
  return {};
}

}  // namespace paperloom_core::fetch::zotero::sync

namespace paperloom_core::fetch::zotero::sync {

namespace {
using json::Json;
fs::path state_file(const fs::path& root) { return root / ".paperloom" / "zotero-sync.json"; }
}  // namespace

namespace {

// Missing and null both give no value. A value of another type sets `bad`, which is never cleared
// here, so one flag can serve several calls and be checked once.
std::optional<std::string> opt_text(const Json& v, const char* k, bool* bad) {
  auto it = v.find(k);
  if (it == v.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    *bad = true;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// A missing map is accepted and leaves `out` as it was. On failure `out` may be partly filled, so
// the caller has to discard it.
bool text_map(const Json& v, const char* k, std::map<std::string, std::string>& out) {
  auto it = v.find(k);
  if (it == v.end()) return true;
  if (!it->is_object()) return false;
  for (auto f = it->begin(); f != it->end(); ++f) {
    if (!f->is_string()) return false;
    out[f.key()] = f->get<std::string>();
  }
  return true;
}

// A clock set before 1970 gives 0 instead of a negative number.
std::int64_t unix_seconds() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

// Never replaces an earlier kept copy: two damaged files within one second both survive.
std::optional<fs::path> keep_aside(const fs::path& file) {
  const std::string base = file.string() + ".corrupt-" + std::to_string(unix_seconds());
  // The first name has no number, the next ones end in "-2", "-3" and so on. After 999 taken names
  // it gives up and the file stays where it is.
  for (int n = 1; n < 1000; ++n) {
    std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    // The flag makes the check for an existing name and the rename one step, so no other process
    // can slip a file in between. An error other than a taken name would meet every candidate
    // alike, so it ends the search.
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0) return fs::path(candidate);
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

// The map's keys are unique and in order already: the ordered object's own
// insert would search every member again, n squared for the thousand papers a
// library links.
Json text_object(const std::map<std::string, std::string>& m) {
  Json o = Json::object();
  // The ordered object is a vector of pairs underneath, and appending to that vector skips the
  // search for an equal key.
  auto& members = static_cast<Json::object_t::Container&>(o.get_ref<Json::object_t&>());
  members.reserve(m.size());
  for (const auto& [k, v] : m) members.emplace_back(k, v);
  return o;
}

// One lock per library root for the state file's read-modify-write.
std::mutex& state_lock(const fs::path& root) {
  // `mu` guards only the map of locks. Entries are never removed, so the returned reference stays
  // valid after `mu` is released.
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  // Resolved so that two spellings of one library, or a link to it, share a lock. The weak form
  // also accepts a path that does not exist yet; on an error the path is used as given.
  auto canon = fs::weakly_canonical(root, ec);
  std::lock_guard lock(mu);
  auto& m = locks[(ec ? root : canon).string()];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

// All or nothing: one field of the wrong type or one repeated key refuses the whole text, so that
// a damaged file is never half used. Missing fields are accepted and keep their defaults.
std::optional<SyncState> parse_state(std::string_view text) {
  auto v = json::parse_value(text, json::ParseOptions{json::Duplicates::AllRefused});
  if (!v || !v->is_object()) return std::nullopt;
  SyncState s;
  bool bad = false;
  s.source = opt_text(*v, "source", &bad).value_or("");
  s.library = opt_text(*v, "library", &bad).value_or("");
  s.last_sync = opt_text(*v, "lastSync", &bad).value_or("");
  s.last_error = opt_text(*v, "lastError", &bad);
  if (bad) return std::nullopt;
  // `opt_text` treats null as missing, but these three are always written as text, so a null here
  // means damage. `lastError` may be null, as `render_state` writes it so when there is none.
  for (const char* k : {"source", "library", "lastSync"}) {
    if (auto it = v->find(k); it != v->end() && it->is_null()) return std::nullopt;
  }
  if (auto it = v->find("libraryVersion"); it != v->end()) {
    // Refuses negative numbers and fractions, such as -1 or 2.5.
    if (!it->is_number_unsigned()) return std::nullopt;
    s.library_version = it->get<std::uint64_t>();
  }
  if (auto it = v->find("collections"); it != v->end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& c : *it) {
      if (!c.is_object()) return std::nullopt;
      auto key = c.find("key");
      auto name = c.find("name");
      if (key == c.end() || !key->is_string() || name == c.end() || !name->is_string()) return std::nullopt;
      ZoteroSyncCollection col{key->get<std::string>(), opt_text(c, "parentKey", &bad), name->get<std::string>()};
      if (bad) return std::nullopt;
      s.collections.push_back(std::move(col));
    }
  }
  if (!text_map(*v, "collectionFolders", s.collection_folders) || !text_map(*v, "known", s.known)) return std::nullopt;
  return s;
}

// For reading only: a missing, unreadable or damaged file gives an empty state and is left in
// place. Saving that state would overwrite the damaged file, which is why the writers start from
// the function below.
SyncState load_state(const fs::path& root) {
  auto bytes = paperloom_core::files::read_all(state_file(root));
  if (!bytes) return {};
  return parse_state(*bytes).value_or(SyncState{});
}

LoadedState load_state_keeping_damaged(const fs::path& root) {
  LoadedState out;
  const fs::path file = state_file(root);
  std::error_code ec;
  // No file is the normal state of a library that was never synced, not damage.
  if (!fs::exists(file, ec)) return out;
  auto bytes = paperloom_core::files::read_all(file);
  if (bytes) {
    if (auto s = parse_state(*bytes)) {
      out.state = std::move(*s);
      // The exact bytes are kept with the state, so that a later save can tell whether the file
      // has changed since.
      out.text = std::move(*bytes);
      return out;
    }
  }
  // Moved away so that the next save does not destroy it. `set_aside` stays empty when the rename
  // failed.
  out.set_aside = keep_aside(file);
  return out;
}

std::string render_state(const SyncState& s) {
  Json j = Json::object();
  j["source"] = s.source;
  j["library"] = s.library;
  j["libraryVersion"] = s.library_version;
  j["lastSync"] = s.last_sync;
  j["lastError"] = s.last_error ? Json(*s.last_error) : Json(nullptr);
  Json cols = Json::array();
  for (const auto& c : s.collections) {
    Json o = Json::object();
    o["key"] = c.key;
    o["parentKey"] = c.parent_key ? Json(*c.parent_key) : Json(nullptr);
    o["name"] = c.name;
    cols.push_back(std::move(o));
  }
  j["collections"] = std::move(cols);
  j["collectionFolders"] = text_object(s.collection_folders);
  j["known"] = text_object(s.known);
  // Text that is not valid UTF-8 gets replacement characters; the default handler would throw and
  // the state would not be saved.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

Status save_state(const fs::path& root, const SyncState& s) {
  std::error_code ec;
  fs::create_directories(root / ".paperloom", ec);
  if (ec) return std::unexpected(Error::context("create .paperloom", Error::io(ec), false));
  if (auto st = pipeline::atomic::write_atomic(state_file(root), render_state(s)); !st) {
    return std::unexpected(Error::context("write zotero-sync.json", Error::io(std::move(st.error())), false));
  }
  return {};
}

// A run works on the state it loaded at its start, while the user may choose collection folders in
// the meantime. If the file no longer equals `loaded`, its folder choices win and everything else
// comes from the run. With no file at the start, any file found now counts as changed.
Status save_state_after_run(const fs::path& root, SyncState s, const std::optional<std::string>& loaded) {
  std::lock_guard lock(state_lock(root));
  if (auto bytes = paperloom_core::files::read_all(state_file(root)); bytes && (!loaded || *bytes != *loaded)) {
    if (auto on_disk = parse_state(*bytes)) s.collection_folders = std::move(on_disk->collection_folders);
  }
  return save_state(root, s);
}

// Counts the links by scanning the library on each call, so the number reflects the folders and
// not the last run.
SyncStatus status(const fs::path& root) {
  auto s = load_state(root);
  return SyncStatus{s.library,        s.source, s.library_version, s.last_sync, s.last_error, scan_links(root).size(),
                    s.collection_folders, s.collections};
}

Status set_collection_folders(const fs::path& root, const std::map<std::string, std::string>& folders,
                              const std::vector<ZoteroSyncCollection>& seen) {
  // Every folder is checked before anything is read or written, so one bad entry refuses the whole
  // call. "Papers/ML" passes; an empty text, "/srv/x", "a/../b" and "a/.paperloom" do not.
  for (const auto& [key, folder] : folders) {
    fs::path p(folder);
    bool ok = !folder.empty() && !p.is_absolute();
    for (const auto& part : p) {
      if (part == ".." || part == ".paperloom") ok = false;
    }
    if (!ok) {
      return std::unexpected(
          Error::msg(fmt::format("collection folder must be a relative path inside the library: {}", folder)));
    }
  }
  // Held from the load to the save, so that a run finishing at the same moment cannot write in
  // between.
  std::lock_guard lock(state_lock(root));
  auto s = load_state_keeping_damaged(root).state;
  const auto listed = s.collections;
  // By key, so that a long list of collections is merged in one pass.
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < s.collections.size(); ++i) at.emplace(s.collections[i].key, i);
  for (const auto& c : seen) {
    // A known collection is replaced in its place and a new one goes to the end: listed A, B and
    // seen B, C give A, the new B, C. Collections not in `seen` stay.
    if (auto same = at.find(c.key); same != at.end()) {
      s.collections[same->second] = c;
    } else {
      // The index is the size before the append, so this line has to come first. It also lets a
      // key repeated in `seen` update its entry instead of adding a second one.
      at.emplace(c.key, s.collections.size());
      s.collections.push_back(c);
    }
  }
  if (s.collection_folders == folders && s.collections == listed) return {};
  // The given map replaces the old one as a whole, so a collection missing from it loses its
  // folder.
  s.collection_folders = folders;
  return save_state(root, s);
}

}  // namespace paperloom_core::fetch::zotero::sync
