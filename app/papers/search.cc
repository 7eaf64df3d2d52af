// Namespace paperloom_lib::commands::papers, the path its callers name; it lives in app/papers/.
#include "app/papers/search.h"

#include "core/db/index.h"

#include <atomic>
#include <mutex>

namespace paperloom_lib::commands::papers {

namespace db = paperloom_core::db;

Status search_index_ready(const std::string& root_path) {
  if (!db::search_index_updating(root_path)) return {};
  return std::unexpected(
      paperloom_core::Error::msg(std::string(db::kSearchIndexUpdating) + " Search works again once it is done."));
}

Result<std::vector<db::papers::PaperHit>> papers_search_fts(const SearchArgs& args) {
  auto conn = db::open(args.root_path);
  if (!conn) return std::unexpected(paperloom_core::Error::msg(conn.error().display()));
  PL_TRY(search_index_ready(args.root_path));
  auto hits = args.any_words ? db::papers::search_fts_any_words(*conn, args.query, args.tag, args.limit)
                             : db::papers::search_fts(*conn, args.query, args.tag, args.limit);
  if (!hits) return std::unexpected(paperloom_core::Error::msg(hits.error().display()));
  return std::move(*hits);
}

std::function<bool()> SearchTickets::take(const std::string& key, std::uint64_t arrival) {
  std::shared_ptr<std::atomic<std::uint64_t>> latest;
  {
    std::lock_guard lock(mutex_);
    auto& slot = latest_[key];
    if (!slot) slot = std::make_shared<std::atomic<std::uint64_t>>(0);
    latest = slot;
  }
  // The newest by arrival, not by who reached a worker first: a search that
  // arrives later than one already taken was overtaken on its way.
  std::uint64_t seen = latest->load();
  while (seen < arrival && !latest->compare_exchange_weak(seen, arrival)) {
  }
  return [latest, arrival] { return latest->load() == arrival; };
}


}  // namespace paperloom_lib::commands::papers
