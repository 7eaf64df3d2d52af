// Namespace paperloom_lib::commands::alphaxiv, the path its callers name; it lives in app/alphaxiv/.
// alphaXiv's lists (hot, for you, followed researchers, a folder) and its
// search, as feed reports and search hits. The tools answer with little more
// than identifiers: `hydrate` completes the rows from the arXiv API and from
// the head of each paper's alphaXiv page.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/alphaxiv/parsers.h"
#include "app/alphaxiv/search_papers.h"
#include "app/feeds/cache.h"
#include "app/feeds/fetch.h"
#include "app/feeds/report.h"
#include "core/error.h"
#include "core/search/hit.h"

namespace paperloom_lib::commands::alphaxiv {

using paperloom_core::Result;
using paperloom_core::search::SearchHit;
using paperloom_lib::commands::feeds::FeedItem;
using paperloom_lib::commands::feeds::FeedReport;

enum class ListKind { Hot, ForYou, Following, Folder };
struct AlphaxivList {
  ListKind kind = ListKind::Hot;
  std::optional<std::string> id;  // the folder's
};
struct AlphaxivFeedArgs {
  AlphaxivList list;
  std::uint32_t limit = 30;
  bool force = false;
};

// The arXiv lookup `hydrate` uses: feeds::arxiv_lookup unless a test replaces it
// (an empty function restores it).
using ArxivLookup = std::function<Result<feeds::ArxivEntries>(const std::vector<std::string>& ids)>;
void set_arxiv_lookup(ArxivLookup lookup);
SearchHit alphaxiv_hit(const Paper& row, const std::optional<PageMeta>& meta);
std::vector<FeedItem> hydrate(const std::vector<Paper>& rows);

Result<std::vector<Paper>> following_papers();
// The list's report through `cache` (the process-wide one by default).
Result<FeedReport> feed(const AlphaxivFeedArgs& args);
Result<FeedReport> feed(const AlphaxivFeedArgs& args, feeds::cache::FeedCache& cache);

}  // namespace paperloom_lib::commands::alphaxiv
