// paper_*: commands on one paper of a library: its full record, what deleting
// it would touch (core/db/papers.h) and the deletion itself (app/papers/),
// replacing its author list (core/db/authors.h), rebuilding its record from arXiv (core/fetch/manual.h) and its citation
// connections in the index (core/db/connections.h).
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/files/fs.h"
#include "app/papers/deletion.h"
#include "core/db/authors.h"
#include "core/db/connections_json.h"
#include "core/db/index.h"
#include "core/db/papers_json.h"
#include "core/fetch/manual_json.h"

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

Result<db::papers::DeletePreview> paper_delete(CommandContext&, const InArgs<PaperArgs>& call) {
  return paperloom_lib::papers::delete_paper(call.args.root_path, call.args.paper_id,
                                            [](const stdfs::path& folder) { return fs::trash_path(folder); });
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
