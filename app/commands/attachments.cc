// The attachment list of one paper folder (`attachments.json`, see
// core/fetch/attachments.h): listing, adding a file or a link, removing,
// retitling, reordering, swapping the file behind an entry and choosing the
// main entry. Every change reads the whole list, edits it and writes it back,
// under a lock per folder so that two changes at once never lose one.
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/commands/fs.h"
#include "core/fetch/attachments.h"
#include "core/fetch/attachments_json.h"
#include "core/log.h"
#include "core/pipeline/atomic.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/text/uuid.h"

namespace paperloom_lib::commands::attachments {

namespace fa = paperloom_core::fetch::attachments;

struct AttachmentAddArgs {
  std::string folder_path;
  fa::AttachmentKind kind = fa::AttachmentKind::Pdf;
  std::optional<std::string> url;
  std::optional<std::string> local_path;
  std::optional<std::string> title;
  std::optional<bool> make_main;
};
struct AttachmentIdArgs {
  std::string folder_path;
  std::string attachment_id;
};
struct AttachmentRenameArgs {
  std::string folder_path;
  std::string attachment_id;
  std::optional<std::string> title;
};
struct AttachmentReorderArgs {
  std::string folder_path;
  std::vector<std::string> ordered_ids;
};
struct AttachmentReplaceFileArgs {
  std::string folder_path;
  std::string attachment_id;
  std::string local_path;
};

}  // namespace paperloom_lib::commands::attachments

namespace paperloom_core::json {
namespace ca = paperloom_lib::commands::attachments;
template <>
struct Record<ca::AttachmentAddArgs> {
  using T = ca::AttachmentAddArgs;
  static constexpr std::string_view name = "AttachmentAddArgs";
  static constexpr auto fields =
      std::make_tuple(field("folderPath", &T::folder_path), field("kind", &T::kind), field("url", &T::url),
                      field("localPath", &T::local_path), field("title", &T::title), field("makeMain", &T::make_main));
};
template <>
struct Record<ca::AttachmentIdArgs> {
  using T = ca::AttachmentIdArgs;
  static constexpr std::string_view name = "AttachmentIdArgs";
  static constexpr auto fields =
      std::make_tuple(field("folderPath", &T::folder_path), field("attachmentId", &T::attachment_id));
};
template <>
struct Record<ca::AttachmentRenameArgs> {
  using T = ca::AttachmentRenameArgs;
  static constexpr std::string_view name = "AttachmentRenameArgs";
  static constexpr auto fields = std::make_tuple(field("folderPath", &T::folder_path),
                                                 field("attachmentId", &T::attachment_id), field("title", &T::title));
};
template <>
struct Record<ca::AttachmentReorderArgs> {
  using T = ca::AttachmentReorderArgs;
  static constexpr std::string_view name = "AttachmentReorderArgs";
  static constexpr auto fields =
      std::make_tuple(field("folderPath", &T::folder_path), field("orderedIds", &T::ordered_ids));
};
template <>
struct Record<ca::AttachmentReplaceFileArgs> {
  using T = ca::AttachmentReplaceFileArgs;
  static constexpr std::string_view name = "AttachmentReplaceFileArgs";
  static constexpr auto fields =
      std::make_tuple(field("folderPath", &T::folder_path), field("attachmentId", &T::attachment_id),
                      field("localPath", &T::local_path));
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands::attachments {
namespace {

namespace stdfs = std::filesystem;
namespace text = paperloom_core::text;
using fa::Attachment;
using Items = std::vector<Attachment>;
constexpr std::string_view kTarget = "paperloom_lib::commands::attachments";

Error failure(std::string text) { return Error::msg(std::move(text)); }

// ---- where the commands may act ----

// The one lock of a folder, shared by every spelling of its path.
std::shared_ptr<std::mutex> folder_lock(const stdfs::path& folder) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::error_code ec;
  stdfs::path key = stdfs::weakly_canonical(folder, ec);
  if (ec) key = folder.lexically_normal();
  std::lock_guard guard(mu);
  std::erase_if(locks, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks[key.native()];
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
  const stdfs::path name = resolved.filename();
  if (name.empty() || name == "." || name == ".." || name.native().starts_with('.')) {
    return std::unexpected(failure(refusal));
  }
  for (stdfs::path dir = resolved.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (stdfs::is_directory(dir / ".paperloom", ec) && !ec) return given;
    if (dir.filename().native().starts_with('.')) return std::unexpected(failure(refusal));
    if (dir == dir.root_path()) break;
  }
  return std::unexpected(failure(refusal));
}

// A stored `path` that names a file inside the folder: relative, no "..", and
// no link on the way that leads out. Nothing otherwise.
std::optional<stdfs::path> file_inside(const stdfs::path& folder, const std::string& path) {
  const stdfs::path rel(path);
  if (rel.empty() || rel.is_absolute() || path.starts_with("/")) return std::nullopt;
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
  const auto [b, p] = std::mismatch(base.begin(), base.end(), parent.begin(), parent.end());
  if (b != base.end()) return std::nullopt;
  return full;
}

bool exists_surely(const stdfs::path& p) {
  std::error_code ec;
  const bool e = stdfs::exists(p, ec);
  return e && !ec;
}

// ---- the list ----

struct Listed {
  Items items;
  bool synthesized = false;
};

Result<Listed> read_list(const stdfs::path& folder) {
  auto stored = fa::read(folder);
  if (!stored) return std::unexpected(failure(stored.error().display()));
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

Json items_json(const Items& items) {
  Json out = Json::array();
  for (const auto& a : items) out.push_back(fa::to_json(a));
  return out;
}

Items::iterator find_entry(Items& items, const std::string& id) {
  return std::find_if(items.begin(), items.end(), [&](const Attachment& a) { return a.id == id; });
}

Error not_found(const std::string& id) { return failure("attachment not found: " + id); }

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
};
Result<Source> check_source(const std::string& trimmed) {
  if (!trimmed.starts_with("/")) return std::unexpected(failure("local_path must be an absolute path"));
  // The user's credential stores are never copied into a library (which may be synced).
  if (auto g = fs::guard_path(trimmed); !g) return std::unexpected(failure(g.error()));
  if (!exists_surely(trimmed)) return std::unexpected(failure("file not found: " + trimmed));
  const stdfs::path p(trimmed);
  const std::string name = p.filename().native();
  if (name.empty() || name == "." || name == ".." || !text::is_valid_utf8(name)) {
    return std::unexpected(failure("local_path has no filename"));
  }
  return Source{p, name};
}

// Copies the source into the folder under a free name; gives that name.
Result<std::string> copy_in(const stdfs::path& folder, const Source& source) {
  const std::string stored = fa::unique_filename(folder, source.name);
  auto copied = paperloom_core::pipeline::atomic::copy_atomic_sync(source.path, folder / stored);
  if (!copied) return std::unexpected(failure("copy attachment: " + copied.error().display()));
  return stored;
}

void delete_file(const stdfs::path& folder, const std::optional<std::string>& path, std::string_view message) {
  if (!path) return;
  auto full = file_inside(folder, *path);
  if (!full) return;
  std::error_code ec;
  if (!stdfs::remove(*full, ec) || ec) {
    const std::string error = ec ? fs::map_err(paperloom_core::error::IoError(ec)) : "No such file or directory (os error 2)";
    paperloom_core::log::warn(kTarget, message, {{"path", text::to_valid_utf8(full->native())}, {"error", error}});
  }
}

// ---- commands ----

struct AttachmentsListArgs {
  std::string folder_path;
};

Result<Json> attachments_list(CommandContext&, const AttachmentsListArgs& args) {
  auto folder = paper_folder(args.folder_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto listed = read_list(*folder);
  if (!listed) return std::unexpected(std::move(listed.error()));
  Json out = Json::object();
  out["items"] = items_json(listed->items);
  out["synthesized"] = listed->synthesized;
  return out;
}

Result<Json> attachments_add(CommandContext&, const InArgs<AttachmentAddArgs>& call) {
  const AttachmentAddArgs& a = call.args;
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
  if (a.kind == fa::AttachmentKind::WebUrl) {
    auto url = trimmed_or_null(a.url);
    if (!url) return std::unexpected(failure("url is required for kind=web_url"));
    entry.kind = fa::AttachmentKind::WebUrl;
    entry.url = std::move(url);
  } else {
    const std::string local(a.local_path ? text::unicode::trim(*a.local_path) : std::string_view());
    if (local.empty()) return std::unexpected(failure("local_path is required for local-file kinds"));
    auto source = check_source(local);
    if (!source) return std::unexpected(std::move(source.error()));
    auto stored = copy_in(*folder, *source);
    if (!stored) return std::unexpected(std::move(stored.error()));
    entry.kind = fa::kind_from_path(*stored);
    entry.path = std::move(*stored);
  }

  Items items = std::move(listed->items);
  const bool make_main = a.make_main.value_or(false) || items.empty();
  if (make_main) {
    for (auto& e : items) e.is_main = false;
    entry.is_main = true;
    entry.order = 0;
    items.insert(items.begin(), entry);
  } else {
    std::uint32_t last = 0;
    for (const auto& e : items) last = std::max(last, e.order);
    entry.order = last == UINT32_MAX ? last : last + 1;
    items.push_back(entry);
  }
  auto written = write_list(*folder, std::move(items));
  if (!written) return std::unexpected(std::move(written.error()));
  auto it = find_entry(*written, entry.id);
  return fa::to_json(it != written->end() ? *it : entry);
}

// The common frame of the changing commands on an existing list.
template <class Args, class Edit>
Result<Json> change(const Args& a, Edit edit) {
  auto folder = paper_folder(a.folder_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto lock = folder_lock(*folder);
  std::lock_guard guard(*lock);
  auto listed = read_list(*folder);
  if (!listed) return std::unexpected(std::move(listed.error()));
  return edit(a, *folder, std::move(listed->items));
}

Result<Json> attachments_remove(CommandContext&, const InArgs<AttachmentIdArgs>& call) {
  return change(call.args,
                                  [](const AttachmentIdArgs& a, const stdfs::path& folder, Items items) -> Result<Json> {
                                    auto it = find_entry(items, a.attachment_id);
                                    if (it == items.end()) return std::unexpected(not_found(a.attachment_id));
                                    const Attachment removed = *it;
                                    items.erase(it);
                                    delete_file(folder, removed.path,
                                                "attachments_remove: failed to delete file (sidecar updated regardless)");
                                    auto written = write_list(folder, std::move(items));
                                    if (!written) return std::unexpected(std::move(written.error()));
                                    return items_json(*written);
                                  });
}

Result<Json> attachments_rename(CommandContext&, const InArgs<AttachmentRenameArgs>& call) {
  return change(call.args, [](const AttachmentRenameArgs& a, const stdfs::path& folder, Items items) -> Result<Json> {
        auto it = find_entry(items, a.attachment_id);
        if (it == items.end()) return std::unexpected(not_found(a.attachment_id));
        it->title = trimmed_or_null(a.title);
        auto written = write_list(folder, std::move(items));
        if (!written) return std::unexpected(std::move(written.error()));
        return items_json(*written);
      });
}

Result<Json> attachments_reorder(CommandContext&, const InArgs<AttachmentReorderArgs>& call) {
  return change(call.args,
      [](const AttachmentReorderArgs& a, const stdfs::path& folder, Items items) -> Result<Json> {
        if (a.ordered_ids.size() != items.size()) {
          return std::unexpected(failure("ordered_ids length (" + std::to_string(a.ordered_ids.size()) +
                                         ") doesn't match attachment count (" + std::to_string(items.size()) + ")"));
        }
        std::map<std::string, Attachment> by_id;
        for (auto& e : items) by_id.insert_or_assign(e.id, std::move(e));
        Items ordered;
        ordered.reserve(a.ordered_ids.size());
        for (std::size_t i = 0; i < a.ordered_ids.size(); ++i) {
          auto node = by_id.extract(a.ordered_ids[i]);
          if (node.empty()) return std::unexpected(failure("unknown id in reorder: " + a.ordered_ids[i]));
          node.mapped().order = static_cast<std::uint32_t>(i);
          ordered.push_back(std::move(node.mapped()));
        }
        auto written = write_list(folder, std::move(ordered));
        if (!written) return std::unexpected(std::move(written.error()));
        return items_json(*written);
      });
}

Result<Json> attachments_replace_file(CommandContext&, const InArgs<AttachmentReplaceFileArgs>& call) {
  const AttachmentReplaceFileArgs& a = call.args;
  auto folder = paper_folder(a.folder_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto lock = folder_lock(*folder);
  std::lock_guard guard(*lock);
  std::error_code ec;
  if (!stdfs::is_directory(*folder, ec) || ec) return std::unexpected(failure("paper folder not found: " + a.folder_path));
  const std::string local(text::unicode::trim(a.local_path));
  if (local.empty()) return std::unexpected(failure("local_path is empty"));
  auto source = check_source(local);
  if (!source) return std::unexpected(std::move(source.error()));
  auto listed = read_list(*folder);
  if (!listed) return std::unexpected(std::move(listed.error()));
  Items items = std::move(listed->items);
  auto it = find_entry(items, a.attachment_id);
  if (it == items.end()) return std::unexpected(not_found(a.attachment_id));
  const std::optional<std::string> old_path = it->path;
  auto stored = copy_in(*folder, *source);
  if (!stored) return std::unexpected(std::move(stored.error()));
  it->path = *stored;
  it->kind = fa::kind_from_path(*stored);
  it->mime_type.reset();
  const std::string id = it->id;
  auto written = write_list(*folder, std::move(items));
  if (!written) return std::unexpected(std::move(written.error()));
  if (old_path && *old_path != *stored) {
    delete_file(*folder, old_path, "attachments_replace_file: failed to delete old file (sidecar already points at new file)");
  }
  auto changed = find_entry(*written, id);
  return fa::to_json(*changed);
}

Result<Json> attachments_set_main(CommandContext&, const InArgs<AttachmentIdArgs>& call) {
  return change(call.args,
                                  [](const AttachmentIdArgs& a, const stdfs::path& folder, Items items) -> Result<Json> {
                                    if (find_entry(items, a.attachment_id) == items.end()) {
                                      return std::unexpected(not_found(a.attachment_id));
                                    }
                                    for (auto& e : items) e.is_main = e.id == a.attachment_id;
                                    auto written = write_list(folder, std::move(items));
                                    if (!written) return std::unexpected(std::move(written.error()));
                                    return items_json(*written);
                                  });
}

}  // namespace

}  // namespace paperloom_lib::commands::attachments

PL_ARGS_RECORD(paperloom_lib::commands::attachments::AttachmentsListArgs, field("folderPath", &T::folder_path));

namespace paperloom_lib::commands::attachments {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"attachments_list", Mode::Async, blocking_command<&attachments_list>},
      {"attachments_add", Mode::Async, blocking_command<&attachments_add>},
      {"attachments_remove", Mode::Async, blocking_command<&attachments_remove>},
      {"attachments_rename", Mode::Async, blocking_command<&attachments_rename>},
      {"attachments_reorder", Mode::Async, blocking_command<&attachments_reorder>},
      {"attachments_replace_file", Mode::Async, blocking_command<&attachments_replace_file>},
      {"attachments_set_main", Mode::Async, blocking_command<&attachments_set_main>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::attachments
