// papers_list, paper_get, papers_search_fts, paper_delete_preview and
// paper_delete: thin layers over the library index (core/db/papers.h); only the
// deletion touches paper folders.
#include "app/commands/papers.h"

#include <sys/stat.h>

#include <cerrno>

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/commands/fs.h"
#include "core/db/index.h"
#include "core/db/papers_json.h"
#include "core/log.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::papers {
struct ListArgs {
  std::string root_path;
  paperloom_core::db::papers::PaperFilter filter;
  std::uint32_t page = 0;
  std::uint32_t page_size = 50;
};
}  // namespace paperloom_lib::commands::papers

namespace paperloom_core::json {
template <>
struct Record<paperloom_lib::commands::papers::ListArgs> {
  using T = paperloom_lib::commands::papers::ListArgs;
  static constexpr std::string_view name = "ListArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path), opt_field("filter", &T::filter),
                                                 opt_field("page", &T::page), opt_field("pageSize", &T::page_size));
};
template <>
struct Record<paperloom_lib::commands::papers::GetArgs> {
  using T = paperloom_lib::commands::papers::GetArgs;
  static constexpr std::string_view name = "GetArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path), field("paperId", &T::paper_id));
};
template <>
struct Record<paperloom_lib::commands::papers::SearchArgs> {
  using T = paperloom_lib::commands::papers::SearchArgs;
  static constexpr std::string_view name = "SearchArgs";
  static constexpr auto fields =
      std::make_tuple(field("rootPath", &T::root_path), field("query", &T::query), opt_field("limit", &T::limit),
                      field("tag", &T::tag), opt_field("anyWords", &T::any_words));
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands::papers {

namespace {

namespace db = paperloom_core::db;
namespace stdfs = std::filesystem;
constexpr std::string_view kTarget = "paperloom_lib::commands::papers";

Result<db::IndexConnection> open_index(const std::string& root) {
  auto conn = db::open(root);
  if (!conn) return std::unexpected(Error::msg(conn.error().display()));
  return std::move(*conn);
}

Result<std::vector<db::papers::PaperRow>> papers_list(CommandContext&, const InArgs<ListArgs>& call) {
  auto& a = call.args;
  auto conn_r = open_index(a.root_path);
  if (!conn_r) return std::unexpected(std::move(conn_r.error()));
  auto& conn = *conn_r;
  auto rows = db::papers::list(conn, a.filter, a.page, a.page_size);
  if (!rows) return std::unexpected(Error::msg(rows.error().display()));
  return std::move(*rows);
}

Result<std::optional<db::papers::PaperFull>> paper_get(CommandContext&, const InArgs<GetArgs>& call) {
  auto& a = call.args;
  auto conn_r = open_index(a.root_path);
  if (!conn_r) return std::unexpected(std::move(conn_r.error()));
  auto& conn = *conn_r;
  auto paper = db::papers::get(conn, a.paper_id);
  if (!paper) return std::unexpected(Error::msg(paper.error().display()));
  return std::move(*paper);
}

Result<std::vector<db::papers::PaperHit>> search_command(CommandContext&, const InArgs<SearchArgs>& call) {
  return papers_search_fts(call.args);
}

Result<db::papers::DeletePreview> paper_delete_preview(CommandContext&, const InArgs<GetArgs>& call) {
  auto& a = call.args;
  auto conn_r = open_index(a.root_path);
  if (!conn_r) return std::unexpected(std::move(conn_r.error()));
  auto& conn = *conn_r;
  auto preview = db::papers::delete_preview(conn, a.paper_id);
  if (!preview) return std::unexpected(Error::msg(preview.error().display()));
  return std::move(*preview);
}

// Only a failed lstat that says "no such entry" counts: a folder we cannot
// look at may still be there.
bool surely_absent(const stdfs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

Result<db::papers::DeletePreview> paper_delete(CommandContext&, const InArgs<GetArgs>& call) {
  auto& a = call.args;
  auto conn_r = open_index(a.root_path);
  if (!conn_r) return std::unexpected(std::move(conn_r.error()));
  auto& conn = *conn_r;
  auto preview = db::papers::delete_preview(conn, a.paper_id);
  if (!preview) return std::unexpected(Error::msg(preview.error().display()));
  auto inbound = db::papers::inbound_link_folders(conn, a.paper_id);
  if (!inbound) return std::unexpected(Error::msg(inbound.error().display()));

  if (preview->folder_path) {
    stdfs::path folder(*preview->folder_path);
    if (folder.is_relative()) folder = stdfs::path(a.root_path) / folder;
    if (!surely_absent(folder)) {
      // The index row is what names the folder; a row pointing elsewhere (a
      // damaged or hand-edited index) must not send another folder to the trash.
      if (auto refusal = refuse_paper_folder(a.root_path, folder)) return std::unexpected(Error::msg(*refusal));
      if (auto t = fs::trash_path(folder); !t && !surely_absent(folder)) {
        return std::unexpected(Error::msg("Failed to trash " + *preview->folder_path + ": " + t.error().display()));
      }
    }
  }

  // The folder is gone now, so the row must go too: one more try after a
  // failure (a busy database), and a failure that remains is reported, never
  // answered as success.
  auto removed = db::papers::delete_(conn, a.paper_id);
  if (!removed) removed = db::papers::delete_(conn, a.paper_id);
  if (!removed) {
    const std::string text = removed.error().display();
    if (preview->folder_path) {
      return std::unexpected(Error::msg(text + " (the folder " + *preview->folder_path +
                                        " is in the trash; the paper leaves the index at its next reconciliation)"));
    }
    return std::unexpected(Error::msg(text));
  }

  for (const auto& [source_id, folder_path] : *inbound) {
    auto r = remove_link_from_yaml(folder_path, a.paper_id);
    if (!r) {
      paperloom_core::log::warn(kTarget, "paper_delete: failed to rewrite inbound links.yaml",
                                {{"source_id", source_id}, {"folder_path", folder_path}, {"error", r.error().display()}});
    }
  }
  return std::move(*preview);
}

}  // namespace

Result<std::vector<db::papers::PaperHit>> papers_search_fts(const SearchArgs& args) {
  auto conn = open_index(args.root_path);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto hits = args.any_words ? db::papers::search_fts_any_words(*conn, args.query, args.tag, args.limit)
                             : db::papers::search_fts(*conn, args.query, args.tag, args.limit);
  if (!hits) return std::unexpected(Error::msg(hits.error().display()));
  return std::move(*hits);
}

std::optional<std::string> refuse_paper_folder(const stdfs::path& root, const stdfs::path& folder) {
  const std::string refusal = "Refusing to delete " + paperloom_core::text::to_valid_utf8(folder.native()) +
                              ": it is not a paper folder of the library " +
                              paperloom_core::text::to_valid_utf8(root.native());
  std::error_code ec;
  const stdfs::path canon_root = stdfs::canonical(root, ec);
  if (ec) return refusal;
  const stdfs::path name = folder.lexically_normal().filename();
  if (name.empty() || name == "." || name == ".." || name.native().starts_with('.')) return refusal;
  // The folder's own last component is not followed: a link there is trashed as a link.
  // Papers may sit in subfolders of the library (imports choose one), but never
  // in a hidden folder such as `.paperloom` or `.git`.
  const stdfs::path canon_parent = stdfs::canonical(folder.lexically_normal().parent_path(), ec);
  if (ec) return refusal;
  const auto [r, p] = std::mismatch(canon_root.begin(), canon_root.end(), canon_parent.begin(), canon_parent.end());
  if (r != canon_root.end()) return refusal;
  for (auto it = p; it != canon_parent.end(); ++it) {
    if (it->native().starts_with('.')) return refusal;
  }
  return std::nullopt;
}

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"papers_list", Mode::Async, blocking_command<&papers_list>},
      {"paper_get", Mode::Async, blocking_command<&paper_get>},
      {"papers_search_fts", Mode::Async, blocking_command<&search_command>},
      {"paper_delete_preview", Mode::Async, blocking_command<&paper_delete_preview>},
      {"paper_delete", Mode::Async, blocking_command<&paper_delete>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::papers
