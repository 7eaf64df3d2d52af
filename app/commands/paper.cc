// paper_*: commands on one paper of a library: replacing its author list
// (core/db/authors.h), rebuilding its record from arXiv (core/fetch/manual.h)
// and its citation connections in the index (core/db/connections.h).
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/db/authors.h"
#include "core/db/connections.h"
#include "core/db/index.h"
#include "core/fetch/manual.h"

namespace paperloom_lib::commands::paper {
struct SetPaperAuthorsArgs {
  std::string root_path;
  std::string paper_id;
  std::vector<std::string> authors;
};
struct PaperConnectionsArgs {
  std::string root_path;
  std::string paper_id;
};
}  // namespace paperloom_lib::commands::paper

namespace paperloom_core::json {
template <>
struct Record<paperloom_lib::commands::paper::SetPaperAuthorsArgs> {
  using T = paperloom_lib::commands::paper::SetPaperAuthorsArgs;
  static constexpr std::string_view name = "SetPaperAuthorsArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path), field("paperId", &T::paper_id),
                                                 field("authors", &T::authors));
};
template <>
struct Record<paperloom_lib::commands::paper::PaperConnectionsArgs> {
  using T = paperloom_lib::commands::paper::PaperConnectionsArgs;
  static constexpr std::string_view name = "PaperConnectionsArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path), field("paperId", &T::paper_id));
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands::paper {
namespace {

namespace db = paperloom_core::db;
namespace fm = paperloom_core::fetch::manual;
namespace conns = paperloom_core::db::connections;

// Every failure of the index becomes its display text.
Result<Json> paper_set_authors(CommandContext&, const InArgs<SetPaperAuthorsArgs>& call) {
  const SetPaperAuthorsArgs& a = call.args;
  auto conn = db::open(a.root_path);
  if (!conn) return std::unexpected(Error::msg(conn.error().display()));
  if (auto st = db::authors::set_paper_authors(*conn, a.paper_id, a.authors); !st) {
    return std::unexpected(Error::msg(st.error().display()));
  }
  return Json(nullptr);
}

// Once the argument is read the answer is always the result record; failures travel inside it.
Result<Json> paper_attach_arxiv(CommandContext&, const InArgs<fm::AttachArxivArgs>& call) {
  return fm::to_json(fm::attach_arxiv(call.args.root_path, call.args.paper_id, call.args.url_or_id));
}

Result<Json> paper_get_connections(CommandContext&, const InArgs<PaperConnectionsArgs>& call) {
  auto r = conns::get_for_paper(call.args.root_path, call.args.paper_id);
  if (!r) return std::unexpected(Error::msg(r.error().display()));
  return conns::to_json(*r);
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"paper_set_authors", Mode::Async, blocking_command<&paper_set_authors>},
      {"paper_attach_arxiv", Mode::Async, blocking_command<&paper_attach_arxiv>},
      {"paper_get_connections", Mode::Async, blocking_command<&paper_get_connections>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::paper
