// The author identities of one library (core/db/authors.h): the profile list,
// one profile and its papers, merging and deleting profiles by hand, and the
// anomaly report. A paper's own author list is paper_set_authors (paper.cc).
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/db/authors.h"
#include "core/db/index.h"

namespace paperloom_lib::commands::authors {
struct ListAuthorsArgs {
  std::string root_path;
};
struct GetAuthorArgs {
  std::string root_path;
  std::string author_id;
};
struct MergeAuthorsArgs {
  std::string root_path;
  std::string keep_id;
  std::string merge_id;
};
}  // namespace paperloom_lib::commands::authors

namespace paperloom_core::json {
namespace ac = paperloom_lib::commands::authors;
template <>
struct Record<ac::ListAuthorsArgs> {
  using T = ac::ListAuthorsArgs;
  static constexpr std::string_view name = "ListAuthorsArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path));
};
template <>
struct Record<ac::GetAuthorArgs> {
  using T = ac::GetAuthorArgs;
  static constexpr std::string_view name = "GetAuthorArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path), field("authorId", &T::author_id));
};
template <>
struct Record<ac::MergeAuthorsArgs> {
  using T = ac::MergeAuthorsArgs;
  static constexpr std::string_view name = "MergeAuthorsArgs";
  static constexpr auto fields = std::make_tuple(field("rootPath", &T::root_path), field("keepId", &T::keep_id),
                                                 field("mergeId", &T::merge_id));
};
}  // namespace paperloom_core::json

namespace paperloom_lib::commands::authors {
namespace {

namespace db = paperloom_core::db;

// Reads the record, opens the library's index and runs `body` with both; every
// failure becomes its display text.
template <class Args, class Body>
Result<Json> with_index(const Args& a, Body body) {
  auto conn = db::open(a.root_path);
  if (!conn) return std::unexpected(Error::msg(conn.error().display()));
  Result<Json> r = body(a, *conn);
  if (!r) return std::unexpected(Error::msg(r.error().display()));
  return r;
}

template <class T>
Result<Json> list_json(Result<std::vector<T>> rows) {
  if (!rows) return std::unexpected(std::move(rows.error()));
  Json out = Json::array();
  for (const auto& r : *rows) out.push_back(db::authors::to_json(r));
  return out;
}

Result<Json> null_or_error(paperloom_core::Status st) {
  if (!st) return std::unexpected(std::move(st.error()));
  return Json(nullptr);
}

Result<Json> authors_list(CommandContext&, const InArgs<ListAuthorsArgs>& call) {
  return with_index(call.args, [](const ListAuthorsArgs&, const db::IndexConnection& c) {
    return list_json(db::authors::list_authors(c));
  });
}

Result<Json> author_get(CommandContext&, const InArgs<GetAuthorArgs>& call) {
  return with_index(call.args,
                                   [](const GetAuthorArgs& a, const db::IndexConnection& c) -> Result<Json> {
                                     auto row = db::authors::get_author(c, a.author_id);
                                     if (!row) return std::unexpected(std::move(row.error()));
                                     if (!*row) return Json(nullptr);
                                     return db::authors::to_json(**row);
                                   });
}

Result<Json> author_papers(CommandContext&, const InArgs<GetAuthorArgs>& call) {
  return with_index(call.args, [](const GetAuthorArgs& a, const db::IndexConnection& c) {
    return list_json(db::authors::list_papers_for_author(c, a.author_id));
  });
}

Result<Json> author_merge(CommandContext&, const InArgs<MergeAuthorsArgs>& call) {
  return with_index(call.args,
                                      [](const MergeAuthorsArgs& a, const db::IndexConnection& c) -> Result<Json> {
                                        if (a.keep_id == a.merge_id) {
                                          return std::unexpected(Error::msg("Cannot merge an author into itself."));
                                        }
                                        return null_or_error(db::authors::merge_authors(c, a.keep_id, a.merge_id));
                                      });
}

Result<Json> author_delete(CommandContext&, const InArgs<GetAuthorArgs>& call) {
  return with_index(call.args, [](const GetAuthorArgs& a, const db::IndexConnection& c) {
    return null_or_error(db::authors::delete_author(c, a.author_id));
  });
}

Result<Json> author_anomalies(CommandContext&, const InArgs<ListAuthorsArgs>& call) {
  return with_index(call.args,
                                     [](const ListAuthorsArgs&, const db::IndexConnection& c) {
                                       return list_json(db::authors::list_anomalies(c));
                                     });
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"authors_list", Mode::Async, blocking_command<&authors_list>},
      {"author_get", Mode::Async, blocking_command<&author_get>},
      {"author_papers", Mode::Async, blocking_command<&author_papers>},
      {"author_merge", Mode::Async, blocking_command<&author_merge>},
      {"author_delete", Mode::Async, blocking_command<&author_delete>},
      {"author_anomalies", Mode::Async, blocking_command<&author_anomalies>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::authors
