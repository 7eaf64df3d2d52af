// Namespace paperloom_lib::commands::papers, the path its callers name; it lives in app/papers/.
#include "app/papers/search.h"

#include "core/db/index.h"

namespace paperloom_lib::commands::papers {

namespace db = paperloom_core::db;

Result<std::vector<db::papers::PaperHit>> papers_search_fts(const SearchArgs& args) {
  auto conn = db::open(args.root_path);
  if (!conn) return std::unexpected(paperloom_core::Error::msg(conn.error().display()));
  auto hits = args.any_words ? db::papers::search_fts_any_words(*conn, args.query, args.tag, args.limit)
                             : db::papers::search_fts(*conn, args.query, args.tag, args.limit);
  if (!hits) return std::unexpected(paperloom_core::Error::msg(hits.error().display()));
  return std::move(*hits);
}

}  // namespace paperloom_lib::commands::papers
