// paper_*: commands on one paper of a library: its full record, what deleting
// it would touch and the deletion itself (core/db/papers.h; only the deletion
// touches paper folders), replacing its author list (core/db/authors.h),
// rebuilding its record from arXiv (core/fetch/manual.h) and its citation
// connections in the index (core/db/connections.h).
#include "app/commands/paper.h"

#include <sys/stat.h>

#include <cerrno>

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/commands/fs.h"
#include "core/db/authors.h"
#include "core/db/connections_json.h"
#include "core/db/index.h"
#include "core/db/papers_json.h"
#include "core/fetch/manual_json.h"
#include "core/log.h"
#include "core/pipeline/links_yaml.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::paper {
// The paper a command acts on; the commands that take more read these two keys first.
struct PaperArgs {
  std::string root_path;
  std::string paper_id;
};
struct PaperConnectionsArgs : PaperArgs {};
struct SetPaperAuthorsArgs : PaperArgs {
  std::vector<std::string> authors;
};
}  // namespace paperloom_lib::commands::paper

namespace paperloom_core::json {
namespace cp = paperloom_lib::commands::paper;
// The names are what a call whose `args` is no record is told it expected.
template <>
struct Record<cp::PaperArgs> {
  using T = cp::PaperArgs;
  static constexpr std::string_view name = "GetArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path), field("paperId", &T::paper_id));
};
template <>
struct Record<cp::PaperConnectionsArgs> {
  static constexpr std::string_view name = "PaperConnectionsArgs";
  static constexpr auto fields = Record<cp::PaperArgs>::fields;
};
template <>
struct Record<cp::SetPaperAuthorsArgs> {
  using T = cp::SetPaperAuthorsArgs;
  static constexpr std::string_view name = "SetPaperAuthorsArgs";
  static constexpr auto fields =
      std::tuple_cat(Record<cp::PaperArgs>::fields, std::make_tuple(field("authors", &T::authors)));
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands::paper {

namespace {

namespace db = paperloom_core::db;
namespace fm = paperloom_core::fetch::manual;
namespace conns = paperloom_core::db::connections;
namespace stdfs = std::filesystem;
constexpr std::string_view kTarget = "paperloom_lib::commands::paper";

// Every failure of the index becomes its display text.
Result<db::IndexConnection> open_index(const std::string& root) {
  auto conn = db::open(root);
  if (!conn) return std::unexpected(Error::msg(conn.error().display()));
  return std::move(*conn);
}

// One query of the library's index, its failure as its display text.
template <class Query>
auto on_index(const std::string& root, Query query)
    -> std::remove_cvref_t<decltype(query(std::declval<db::IndexConnection&>()))> {
  auto conn = open_index(root);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto r = query(*conn);
  if (!r) return std::unexpected(Error::msg(r.error().display()));
  return r;
}

Result<std::optional<db::papers::PaperFull>> paper_get(CommandContext&, const InArgs<PaperArgs>& call) {
  const PaperArgs& a = call.args;
  return on_index(a.root_path, [&](const db::IndexConnection& c) { return db::papers::get(c, a.paper_id); });
}

Result<db::papers::DeletePreview> paper_delete_preview(CommandContext&, const InArgs<PaperArgs>& call) {
  const PaperArgs& a = call.args;
  return on_index(a.root_path, [&](const db::IndexConnection& c) { return db::papers::delete_preview(c, a.paper_id); });
}

// Only a failed lstat that says "no such entry" counts: a folder we cannot
// look at may still be there.
bool surely_absent(const stdfs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

Result<db::papers::DeletePreview> paper_delete(CommandContext&, const InArgs<PaperArgs>& call) {
  const PaperArgs& a = call.args;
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
    auto r = paperloom_core::pipeline::links_yaml::remove_link_from_yaml(folder_path, a.paper_id);
    if (!r) {
      paperloom_core::log::warn(kTarget, "paper_delete: failed to rewrite inbound links.yaml",
                                {{"source_id", source_id}, {"folder_path", folder_path}, {"error", r.error().display()}});
    }
  }
  return std::move(*preview);
}

Result<std::nullptr_t> paper_set_authors(CommandContext&, const InArgs<SetPaperAuthorsArgs>& call) {
  const SetPaperAuthorsArgs& a = call.args;
  return on_index(a.root_path, [&](const db::IndexConnection& c) -> Result<std::nullptr_t> {
    if (auto st = db::authors::set_paper_authors(c, a.paper_id, a.authors); !st) {
      return std::unexpected(std::move(st.error()));
    }
    return nullptr;
  });
}

// Once the argument is read the answer is always the result record; failures travel inside it.
Result<fm::AttachArxivResult> paper_attach_arxiv(CommandContext&, const InArgs<fm::AttachArxivArgs>& call) {
  return fm::attach_arxiv(call.args.root_path, call.args.paper_id, call.args.url_or_id);
}

Result<conns::PaperConnections> paper_get_connections(CommandContext&, const InArgs<PaperConnectionsArgs>& call) {
  auto r = conns::get_for_paper(call.args.root_path, call.args.paper_id);
  if (!r) return std::unexpected(Error::msg(r.error().display()));
  return std::move(*r);
}

}  // namespace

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
      {"paper_get", Mode::Async, blocking_command<&paper_get>},
      {"paper_delete_preview", Mode::Async, blocking_command<&paper_delete_preview>},
      {"paper_delete", Mode::Async, blocking_command<&paper_delete>},
      {"paper_set_authors", Mode::Async, blocking_command<&paper_set_authors>},
      {"paper_attach_arxiv", Mode::Async, blocking_command<&paper_attach_arxiv>},
      {"paper_get_connections", Mode::Async, blocking_command<&paper_get_connections>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::paper
