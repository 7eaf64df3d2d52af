#include "core/fetch/zotero/sync.h"

#include <fmt/format.h>

#include <algorithm>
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

std::mutex g_mutex;
std::set<std::string>& in_flight() {
  static std::set<std::string> s;
  return s;
}

}  // namespace

FlightGuard::~FlightGuard() {
  if (root_.empty()) return;
  std::lock_guard lock(g_mutex);
  in_flight().erase(root_);
}

std::optional<FlightGuard> try_begin(const std::string& root) {
  std::lock_guard lock(g_mutex);
  if (!in_flight().insert(root).second) return std::nullopt;
  return FlightGuard(root);
}

std::vector<LinkedPaper> scan_links(const fs::path& root) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with('.')) continue;
    dirs.push_back(it->path());
  }
  std::sort(dirs.begin(), dirs.end());
  std::vector<LinkedPaper> out;
  for (const auto& d : dirs) {
    std::error_code e1, e2;
    if (!fs::is_regular_file(d / "zotero.json", e1) || !fs::is_regular_file(d / "metadata.yaml", e2)) continue;
    if (auto l = link::read_link(d)) out.push_back({d.filename().string(), d, std::move(*l)});
  }
  return out;
}

link::FieldView local_view(const fs::path& folder, const std::vector<std::string>& collections) {
  link::FieldView v;
  if (auto bytes = paperloom_core::files::read_all(folder / "metadata.yaml")) {
    if (auto m = metadata_writer::try_parse(*bytes)) {
      v.title = m->title;
      v.authors = m->authors;
      v.abstract = m->abstract.value_or("");
      v.date = m->published.value_or("");
      v.venue = m->venue.value_or("");
      v.doi = m->doi.value_or("");
      v.url = m->url.value_or("");
    }
  }
  v.tags = read_tags_yaml(folder / "tags.yaml");
  v.collections = collections;
  return v.normalized();
}

link::FieldView remote_view(const ZoteroItem& item) {
  link::FieldView v;
  v.title = item.title.value_or("");
  for (const auto& c : item.creators) {
    if (text::unicode::ascii_lower(c.creator_type) != "author") continue;
    if (auto n = format_creator(c)) v.authors.push_back(*n);
  }
  v.abstract = item.abstract_note ? strip_html(*item.abstract_note) : "";
  v.date = item.date.value_or("");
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

Status link_after_import(const fs::path& folder, const ZoteroItem& item, const std::vector<std::string>& placed_keys) {
  auto l = link::ZoteroLink::make(item.library, item.key);
  l.item_version = item.version;
  l.base_remote = remote_view(item);
  l.base_local = local_view(folder, item.collections);
  l.remote_hash = link::hash_hex({l.base_remote.compact_json()});
  for (const auto& a : item.attachments) {
    l.attachments.push_back(a.key);
    for (const auto& an : a.annotations) l.annotations[an.key] = annotations::source_hash(an);
  }
  for (const auto& an : item.annotations) l.annotations[an.key] = annotations::source_hash(an);
  l.attachments_hash = link::hash_hex(l.attachments);
  l.notes_hash = link::hash_hex({notes_markdown(item)});
  std::vector<std::string> files;
  if (auto old = link::read_link(folder); old && old->key == item.key && old->library == item.library) files = old->files;
  for (const auto& k : placed_keys) {
    if (std::find(files.begin(), files.end(), k) == files.end()) files.push_back(k);
  }
  l.files = std::move(files);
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

SyncState load_state(const fs::path& root) {
  SyncState s;
  auto bytes = paperloom_core::files::read_all(state_file(root));
  if (!bytes) return s;
  auto v = json::parse_value(*bytes, json::ParseOptions{json::Duplicates::LastWins});
  if (!v || !v->is_object()) return s;
  auto text = [&](const char* k) -> std::optional<std::string> {
    auto it = v->find(k);
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  s.source = text("source").value_or("");
  s.library = text("library").value_or("");
  s.last_sync = text("lastSync").value_or("");
  s.last_error = text("lastError");
  if (auto it = v->find("libraryVersion"); it != v->end() && it->is_number_unsigned()) s.library_version = it->get<std::uint64_t>();
  if (auto it = v->find("collectionFolders"); it != v->end() && it->is_object()) {
    for (auto f = it->begin(); f != it->end(); ++f) {
      if (f->is_string()) s.collection_folders[f.key()] = f->get<std::string>();
    }
  }
  if (auto it = v->find("collections"); it != v->end()) s.collections = *it;
  if (auto it = v->find("known"); it != v->end()) s.known = *it;
  return s;
}

Status save_state(const fs::path& root, const SyncState& s) {
  std::error_code ec;
  fs::create_directories(root / ".paperloom", ec);
  if (ec) return std::unexpected(Error::context("create .paperloom", Error::io(ec), false));
  Json j = Json::object();
  j["source"] = s.source;
  j["library"] = s.library;
  j["libraryVersion"] = s.library_version;
  j["lastSync"] = s.last_sync;
  j["lastError"] = s.last_error ? Json(*s.last_error) : Json(nullptr);
  j["collections"] = s.collections;
  Json folders = Json::object();
  for (const auto& [k, v] : s.collection_folders) folders[k] = v;
  j["collectionFolders"] = std::move(folders);
  j["known"] = s.known;
  if (auto st = pipeline::atomic::write_atomic(state_file(root), j.dump(2, ' ', false, Json::error_handler_t::replace)); !st) {
    return std::unexpected(Error::context("write zotero-sync.json", Error::io(std::move(st.error())), false));
  }
  return {};
}

SyncStatus status(const fs::path& root) {
  auto s = load_state(root);
  return SyncStatus{s.library, s.source, s.library_version, s.last_sync, s.last_error, scan_links(root).size(),
                    s.collection_folders};
}

Status set_collection_folders(const fs::path& root, const std::map<std::string, std::string>& folders) {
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
  auto s = load_state(root);
  if (s.collection_folders == folders) return {};
  s.collection_folders = folders;
  return save_state(root, s);
}

}  // namespace paperloom_core::fetch::zotero::sync
