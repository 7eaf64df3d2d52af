/*
 * Reads and changes the stored attachment list of a paper folder, together with the files that the
 * list names. Every command first passes its folder through paper_folder, and the changing ones
 * then hold that folder's lock from reading the list to writing it, so two changes cannot
 * overwrite each other within the process. Remove, rename, reorder and set_main share this frame
 * through change, while add and replace_file spell it out because they also check and copy a
 * source file. Writing goes through write_list, whose normalised result is what the callers get
 * back. Failures come back as errors, except a failed file deletion, which is only logged.
 */
#include "core/fetch/attachment_list.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "core/fetch/attachments_json.h"
#include "core/fs/guard.h"
#include "core/fs/scope.h"
#include "core/fs/os_error.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/text/uuid.h"

namespace paperloom_core::fetch::attachment_list {
namespace {

namespace fa = attachments;
namespace stdfs = std::filesystem;
namespace text = paperloom_core::text;
constexpr std::string_view kTarget = "paperloom_core::fetch::attachment_list";

Error failure(std::string text) { return Error::msg(std::move(text)); }

// ---- where the commands may act ----

// The one lock of a folder, shared by every spelling of its path.
std::shared_ptr<std::mutex> folder_lock(const stdfs::path& folder) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::error_code ec;
  // Resolves links and dots, so a folder reached through a link and directly gets one key. If that
  // fails, the path is tidied as text only.
  stdfs::path key = stdfs::weakly_canonical(folder, ec);
  if (ec) key = folder.lexically_normal();
  std::lock_guard guard(mu);
  // The map holds weak pointers, so a mutex lives only as long as some caller keeps it. Dropping
  // the expired entries here keeps the map from growing with each folder ever touched.
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks[key.native()];
  // Lookup and creation both happen under mu; otherwise two callers could each make a mutex for
  // the same folder and exclude nobody.
  if (auto held = slot.lock()) return held;
  auto fresh = std::make_shared<std::mutex>();
  slot = fresh;
  return fresh;
}

// A paper folder lies inside a library root, which holds the hidden
// `.paperloom` folder, directly or in a subfolder (imports may choose one), and
// never in a hidden folder; anything else (a system folder, the root itself, the
// library's data folder) is refused, so a path from the page cannot make these
// commands write or delete elsewhere.
Result<stdfs::path> paper_folder(const std::string& folder_path) {
  const std::string refusal = "not a paper folder of a library: " + folder_path;
  const stdfs::path given(folder_path);
  if (given.empty() || given.is_relative()) return std::unexpected(failure(refusal));
  std::error_code ec;
  const stdfs::path resolved = stdfs::weakly_canonical(given, ec);
  if (ec) return std::unexpected(failure(refusal));
  // The name is taken from the resolved path, so a link with a plain name that leads to a hidden
  // folder is refused as well.
  const stdfs::path name = resolved.filename();
  if (name.empty() || name == "." || name == ".." || name.native().starts_with('.')) {
    return std::unexpected(failure(refusal));
  }
  // The walk starts at the parent, so holding .paperloom does not by itself make a folder a paper.
  // For /lib/topic/p1 it looks in /lib/topic, then finds /lib/.paperloom and accepts.
  for (stdfs::path dir = resolved.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    // Tested before the hidden-name check, so a library root may itself have a name with a leading
    // dot. The path is returned as it was given, not resolved.
    if (stdfs::is_directory(dir / ".paperloom", ec) && !ec) return given;
    if (dir.filename().native().starts_with('.')) return std::unexpected(failure(refusal));
    // The parent of the root is the root itself, so without this stop the loop would never end.
    if (dir == dir.root_path()) break;
  }
  return std::unexpected(failure(refusal));
}

// A stored `path` that names a file inside the folder: relative, no "..", and
// no link on the way that leads out. Nothing otherwise.
std::optional<stdfs::path> file_inside(const stdfs::path& folder, const std::string& path) {
  const stdfs::path rel(path);
  if (rel.empty() || rel.is_absolute() || path.starts_with("/")) return std::nullopt;
  // Any ".." is refused, even one that would stay inside, such as a/../b.pdf.
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  const stdfs::path full = folder / rel;
  std::error_code ec;
  const stdfs::path base = stdfs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  // The file itself may be a link (it is removed as a link); its folders may not lead out.
  const stdfs::path parent = stdfs::weakly_canonical(full.parent_path(), ec);
  if (ec) return std::nullopt;
  // Compares whole path components, so /lib/p10 does not pass as lying inside /lib/p1. Reaching
  // the end of base means that the parent is the folder itself or something below it.
  const auto [b, p] = std::mismatch(base.begin(), base.end(), parent.begin(), parent.end());
  if (b != base.end()) return std::nullopt;
  return full;
}

// An error while looking, such as a denied permission, counts as not existing.
bool exists_surely(const stdfs::path& p) {
  std::error_code ec;
  const bool e = stdfs::exists(p, ec);
  return e && !ec;
}

// ---- the list ----

Result<Listed> read_list(const stdfs::path& folder) {
  auto stored = fa::read(folder);
  if (!stored) return std::unexpected(failure(stored.error().display()));
  // The flag tells whether the list was made up from the folder's files because none is stored.
  // Such a list is not saved by reading; the first change writes it.
  if (*stored) return Listed{std::move((*stored)->items), false};
  return Listed{fa::synthesize_from_legacy(folder), true};
}

// Writes the list and gives it as written.
Result<Items> write_list(const stdfs::path& folder, Items items) {
  fa::AttachmentFile file;
  file.items = std::move(items);
  fa::normalize(file);
  if (auto w = fa::write(folder, file); !w) return std::unexpected(failure(w.error().display()));
  return std::move(file.items);
}

Items::iterator find_entry(Items& items, const std::string& id) {
  return std::find_if(items.begin(), items.end(), [&](const Attachment& a) { return a.id == id; });
}

Error not_found(const std::string& id) { return failure("attachment not found: " + id); }

// Blank text becomes absent, so a title or an address of spaces is never stored as such.
std::optional<std::string> trimmed_or_null(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  const auto t = text::unicode::trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// The checks of a local source file; gives the trimmed path and its file name.
struct Source {
  stdfs::path path;
  std::string name;
  // Opened once inside the allowed places; the copy reads this descriptor.
  std::shared_ptr<files::GuardedFile> opened;
};
Result<Source> check_source(const std::string& trimmed) {
  if (!trimmed.starts_with("/")) return std::unexpected(failure("local_path must be an absolute path"));
  // The user's credential stores are never copied into a library (which may be synced).
  if (auto g = files::guard_path(trimmed); !g) return std::unexpected(std::move(g.error()));
  if (!exists_surely(trimmed)) return std::unexpected(failure("file not found: " + trimmed));
  const stdfs::path p(trimmed);
  const std::string name = p.filename().native();
  // A path that ends in a slash, such as /tmp/, has an empty file name and stops here. The name
  // must also be valid UTF-8, as it goes on into the stored list as text.
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    return std::unexpected(failure("local_path has no filename"));
  }
  // Stored under its own name, it would be a git file naming another repository.
  if (files::names_git_entry(name)) return std::unexpected(failure("a file named .git is never added to a paper"));
  auto opened = files::open_front_file(p);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return Source{p, name, std::make_shared<files::GuardedFile>(std::move(*opened))};
}

// Copies the source into the folder under a free name; gives that name.
Result<std::string> copy_in(const stdfs::path& folder, const Source& source) {
  // The free name is chosen before the copy is made, so callers must hold the folder lock;
  // otherwise two of them could settle on the same name.
  const std::string stored = fa::unique_filename(folder, source.name);
  // On Linux, opening /proc/self/fd/7 reaches the file already open as descriptor 7, even if the
  // original path has since been given to another file. The stored name therefore comes from
  // source.name, not from this path.
  const stdfs::path from = source.opened ? stdfs::path("/proc/self/fd/" + std::to_string(source.opened->fd())) : source.path;
  auto copied = pipeline::atomic::copy_atomic_sync(from, folder / stored);
  if (!copied) return std::unexpected(failure("copy attachment: " + copied.error().display()));
  return stored;
}

// Entries without a path, such as web addresses, and paths that leave the folder are skipped. A
// failure is logged and not returned, so it cannot stop the caller's change of the list.
void delete_file(const stdfs::path& folder, const std::optional<std::string>& path, std::string_view message) {
  if (!path) return;
  auto full = file_inside(folder, *path);
  if (!full) return;
  std::error_code ec;
  // remove returns false without setting an error when the file is already gone, so that case gets
  // its text here.
  if (!stdfs::remove(*full, ec) || ec) {
    const std::string error = ec ? files::os_error_text(IoError(ec)) : "No such file or directory (os error 2)";
    log::warn(kTarget, message, {{"path", text::to_valid_utf8(full->native())}, {"error", error}});
  }
}

// The common frame of the changes of an existing list.
template <class Edit>
Result<Items> change(const std::string& folder_path, Edit edit) {
  auto folder = paper_folder(folder_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // The pointer has to outlive the guard, which it does by being declared first. The mutex is not
  // recursive, so an edit must not call another command on the same folder.
  auto lock = folder_lock(*folder);
  std::lock_guard guard(*lock);
  auto listed = read_list(*folder);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return edit(*folder, std::move(listed->items));
}

}  // namespace

Result<Listed> list(const std::string& folder_path) {
  auto folder = paper_folder(folder_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  // Takes no folder lock, unlike the changing commands.
  return read_list(*folder);
}

Result<Attachment> add(const AddRequest& a) {
  auto folder = paper_folder(a.folder_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto lock = folder_lock(*folder);
  std::lock_guard guard(*lock);
  std::error_code ec;
  if (!stdfs::is_directory(*folder, ec) || ec) return std::unexpected(failure("paper folder not found: " + a.folder_path));

  // The list is read before anything is copied: a folder of the older layout
  // would otherwise list the new file twice (once synthesised from the folder,
  // once as the new entry), and an unreadable list leaves no stray copy behind.
  auto listed = read_list(*folder);
  if (!listed) return std::unexpected(std::move(listed.error()));

  Attachment entry;
  entry.id = text::new_uuid_v4();
  entry.title = trimmed_or_null(a.title);
  entry.added_at = fa::now_secs();
  if (a.kind == AttachmentKind::WebUrl) {
    auto url = trimmed_or_null(a.url);
    if (!url) return std::unexpected(failure("url is required for kind=web_url"));
    entry.kind = AttachmentKind::WebUrl;
    entry.url = std::move(url);
  } else {
    const std::string local(a.local_path ? text::unicode::trim(*a.local_path) : std::string_view());
    if (local.empty()) return std::unexpected(failure("local_path is required for local-file kinds"));
    auto source = check_source(local);
    if (!source) return std::unexpected(std::move(source.error()));
    auto stored = copy_in(*folder, *source);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // The kind follows the stored file's name; the requested kind only decides between a web
    // address and a local file.
    entry.kind = fa::kind_from_path(*stored);
    entry.path = std::move(*stored);
  }

  Items items = std::move(listed->items);
  // The first entry of an empty list becomes the main one even if the request says otherwise.
  const bool make_main = a.make_main.value_or(false) || items.empty();
  if (make_main) {
    for (auto& e : items) e.is_main = false;
    entry.is_main = true;
    entry.order = 0;
    items.insert(items.begin(), entry);
  } else {
    // The new entry goes after the highest order in use: 0, 1 and 4 give 5. At the largest value
    // it stays there, since adding one would wrap to 0 and put it first.
    std::uint32_t last = 0;
    for (const auto& e : items) last = std::max(last, e.order);
    entry.order = last == UINT32_MAX ? last : last + 1;
    items.push_back(entry);
  }
  auto written = write_list(*folder, std::move(items));
  if (!written) return std::unexpected(std::move(written.error()));
  // Looked up again so that the caller sees the entry as normalised and written; the entry built
  // above is only the fallback.
  auto it = find_entry(*written, entry.id);
  return it != written->end() ? *it : entry;
}

Result<Items> remove(const std::string& folder_path, const std::string& id) {
  return change(folder_path, [&](const stdfs::path& folder, Items items) -> Result<Items> {
    auto it = find_entry(items, id);
    if (it == items.end()) return std::unexpected(not_found(id));
    // Copied before the erase, which invalidates the iterator; the path is still needed to delete
    // the file.
    const Attachment removed = *it;
    items.erase(it);
    delete_file(folder, removed.path, "attachments_remove: failed to delete file (sidecar updated regardless)");
    return write_list(folder, std::move(items));
  });
}

Result<Items> rename(const std::string& folder_path, const std::string& id, const std::optional<std::string>& title) {
  return change(folder_path, [&](const stdfs::path& folder, Items items) -> Result<Items> {
    auto it = find_entry(items, id);
    if (it == items.end()) return std::unexpected(not_found(id));
    // A blank title clears the stored one.
    it->title = trimmed_or_null(title);
    return write_list(folder, std::move(items));
  });
}

Result<Items> reorder(const std::string& folder_path, const std::vector<std::string>& ordered_ids) {
  return change(folder_path, [&](const stdfs::path& folder, Items items) -> Result<Items> {
    if (ordered_ids.size() != items.size()) {
      return std::unexpected(failure("ordered_ids length (" + std::to_string(ordered_ids.size()) +
                                     ") doesn't match attachment count (" + std::to_string(items.size()) + ")"));
    }
    std::map<std::string, Attachment> by_id;
    for (auto& e : items) by_id.insert_or_assign(e.id, std::move(e));
    Items ordered;
    ordered.reserve(ordered_ids.size());
    for (std::size_t i = 0; i < ordered_ids.size(); ++i) {
      // Extracting takes the entry out of the map, so a repeated id fails the second time: for
      // entries a and b, the order a, a stops with an unknown id. With the equal length checked
      // above, only a full permutation gets through.
      auto node = by_id.extract(ordered_ids[i]);
      if (node.empty()) return std::unexpected(failure("unknown id in reorder: " + ordered_ids[i]));
      node.mapped().order = static_cast<std::uint32_t>(i);
      ordered.push_back(std::move(node.mapped()));
    }
    return write_list(folder, std::move(ordered));
  });
}

Result<Items> set_main(const std::string& folder_path, const std::string& id) {
  return change(folder_path, [&](const stdfs::path& folder, Items items) -> Result<Items> {
    // Checked first, because the loop below would otherwise clear the main mark of every entry for
    // an unknown id.
    if (find_entry(items, id) == items.end()) return std::unexpected(not_found(id));
    for (auto& e : items) e.is_main = e.id == id;
    return write_list(folder, std::move(items));
  });
}

Result<Attachment> replace_file(const std::string& folder_path, const std::string& attachment_id,
                                const std::string& local_path) {
  auto folder = paper_folder(folder_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto lock = folder_lock(*folder);
  std::lock_guard guard(*lock);
  std::error_code ec;
  if (!stdfs::is_directory(*folder, ec) || ec) return std::unexpected(failure("paper folder not found: " + folder_path));
  const std::string local(text::unicode::trim(local_path));
  if (local.empty()) return std::unexpected(failure("local_path is empty"));
  auto source = check_source(local);
  if (!source) return std::unexpected(std::move(source.error()));
  auto listed = read_list(*folder);
  if (!listed) return std::unexpected(std::move(listed.error()));
  Items items = std::move(listed->items);
  auto it = find_entry(items, attachment_id);
  // An unknown id is refused before the copy, so it leaves no stray file in the folder.
  if (it == items.end()) return std::unexpected(not_found(attachment_id));
  const std::optional<std::string> old_path = it->path;
  // The old file is still in place, so a new file of the same name is stored under another free
  // one.
  auto stored = copy_in(*folder, *source);
  if (!stored) return std::unexpected(std::move(stored.error()));
  it->path = *stored;
  it->kind = fa::kind_from_path(*stored);
  // The stored type described the old file. The id, title, order and main mark stay with the
  // entry.
  it->mime_type.reset();
  // Kept as a copy, since the items are moved away in the next step and the iterator must not be
  // used after that.
  const std::string id = it->id;
  auto written = write_list(*folder, std::move(items));
  if (!written) return std::unexpected(std::move(written.error()));
  // The old file goes only after the new list is written; if writing fails, the stored list still
  // names a file that exists.
  if (old_path && *old_path != *stored) {
    delete_file(*folder, old_path, "attachments_replace_file: failed to delete old file (sidecar already points at new file)");
  }
  return *find_entry(*written, id);
}

}  // namespace paperloom_core::fetch::attachment_list
