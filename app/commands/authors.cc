// The author identities of one library (core/db/authors.h): the profile list,
// one profile and its papers, merging and deleting profiles by hand, and the
// anomaly report. A paper's own author list is paper_set_authors (paper.cc).
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/db/authors_json.h"
#include "core/db/index.h"

namespace paperloom_lib::commands::authors {
// Used by the two commands that look at the whole library: authors_list and author_anomalies.
struct ListAuthorsArgs {
  std::string root_path;
};
// One shape for reading a profile, listing its papers and deleting it, since each needs just the
// library and one author id. A new field here changes the arguments of all three commands.
struct GetAuthorArgs {
  std::string root_path;
  std::string author_id;
};
// The two ids are not interchangeable: the profile under keep_id stays, and the one under merge_id
// is folded into it and is gone afterwards.
struct MergeAuthorsArgs {
  std::string root_path;
  std::string keep_id;
  std::string merge_id;
};
}  // namespace paperloom_lib::commands::authors

PL_ARGS_RECORD(paperloom_lib::commands::authors::ListAuthorsArgs, field("rootPath", &T::root_path));
PL_ARGS_RECORD(paperloom_lib::commands::authors::GetAuthorArgs, field("rootPath", &T::root_path),
               field("authorId", &T::author_id));
PL_ARGS_RECORD(paperloom_lib::commands::authors::MergeAuthorsArgs, field("rootPath", &T::root_path),
               field("keepId", &T::keep_id), field("mergeId", &T::merge_id));

namespace paperloom_lib::commands::authors {
namespace {

namespace db = paperloom_core::db;

// Opens the library's index and runs `body` with the arguments and the index;
// every failure becomes its display text.
template <class Args, class Body>
auto with_index(const Args& a, Body body) -> decltype(body(a, std::declval<const db::IndexConnection&>())) {
  // The index is opened anew for each call and belongs to this function. What `body` returns
  // outlives the connection, so it must not point into it.
  auto conn = db::open(a.root_path);
  if (!conn) return std::unexpected(Error::msg(conn.error().display()));
  auto r = body(a, *conn);
  // The error is rebuilt from its text alone, so callers see a message and no error kind. A
  // message that `body` makes itself, such as the one in author_merge, takes the same route.
  if (!r) return std::unexpected(Error::msg(r.error().display()));
  return r;
}

// Turns a success without a value into nullptr, which the caller receives as JSON null. An error
// moves through as it is, for with_index to render.
Result<std::nullptr_t> null_or_error(paperloom_core::Status st) {
  if (!st) return std::unexpected(std::move(st.error()));
  return nullptr;
}

Result<std::vector<db::authors::AuthorListRow>> authors_list(CommandContext&, const InArgs<ListAuthorsArgs>& call) {
  return with_index(call.args, [](const ListAuthorsArgs&, const db::IndexConnection& c) {
    return db::authors::list_authors(c);
  });
}

// An unknown id is not a failure: the optional is empty and the caller gets null. Errors are left
// for an index that cannot be opened or read.
Result<std::optional<db::authors::AuthorProfileRow>> author_get(CommandContext&, const InArgs<GetAuthorArgs>& call) {
  return with_index(call.args, [](const GetAuthorArgs& a, const db::IndexConnection& c) {
    return db::authors::get_author(c, a.author_id);
  });
}

// An unknown id answers an empty list here, so the caller cannot tell it from an author without
// papers. Use author_get for that.
Result<std::vector<db::authors::AuthorPaperRow>> author_papers(CommandContext&, const InArgs<GetAuthorArgs>& call) {
  return with_index(call.args, [](const GetAuthorArgs& a, const db::IndexConnection& c) {
    return db::authors::list_papers_for_author(c, a.author_id);
  });
}

Result<std::nullptr_t> author_merge(CommandContext&, const InArgs<MergeAuthorsArgs>& call) {
  // The return type is spelled out because the two returns have different types, an unexpected
  // error and a Result, and a lambda cannot deduce one type from both.
  return with_index(call.args, [](const MergeAuthorsArgs& a, const db::IndexConnection& c) -> Result<std::nullptr_t> {
    // Compared before merge_authors runs, so nothing in the index has been touched when this
    // fails. The index is already open by then, so a library that cannot be opened reports that
    // error first.
    if (a.keep_id == a.merge_id) return std::unexpected(Error::msg("Cannot merge an author into itself."));
    return null_or_error(db::authors::merge_authors(c, a.keep_id, a.merge_id));
  });
}

// Answers null on success. Deleting is not idempotent: a second call with the same id fails with
// "not found".
Result<std::nullptr_t> author_delete(CommandContext&, const InArgs<GetAuthorArgs>& call) {
  return with_index(call.args, [](const GetAuthorArgs& a, const db::IndexConnection& c) {
    return null_or_error(db::authors::delete_author(c, a.author_id));
  });
}

Result<std::vector<db::authors::AuthorAnomaly>> author_anomalies(CommandContext&, const InArgs<ListAuthorsArgs>& call) {
  return with_index(call.args, [](const ListAuthorsArgs&, const db::IndexConnection& c) {
    return db::authors::list_anomalies(c);
  });
}

}  // namespace

std::span<const CommandSpec> table() {
  // Every entry goes through blocking_command because each one opens and queries the index on
  // disk.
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
