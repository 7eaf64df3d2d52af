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

#include "app/commands/alphaxiv/parsers.h"
#include "app/commands/feeds/cache.h"
#include "app/commands/feeds/report.h"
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

// One arXiv paper as the arXiv API describes it, by lower-cased id.
struct ArxivEntry {
  SearchHit hit;
  std::optional<std::string> published;
  std::vector<std::string> categories;
};
using ArxivLookup = std::function<Result<std::map<std::string, ArxivEntry>>(const std::vector<std::string>& ids)>;
// The lookup `hydrate` uses (tests replace it); nothing set: arXiv rows are
// completed from their own fields.
void set_arxiv_lookup(ArxivLookup lookup);

SearchHit arxiv_hit(const std::string& id, const std::string& title, std::vector<std::string> authors,
                    std::optional<std::string> abstract, const std::string& source);
SearchHit alphaxiv_hit(const Paper& row, const std::optional<PageMeta>& meta);
std::vector<FeedItem> hydrate(const std::vector<Paper>& rows);

Result<std::vector<Paper>> following_papers();
// The list's report through `cache` (the process-wide one by default).
Result<FeedReport> feed(const AlphaxivFeedArgs& args);
Result<FeedReport> feed(const AlphaxivFeedArgs& args, feeds::cache::FeedCache& cache);
Result<std::vector<SearchHit>> search_papers(std::string_view query, std::uint32_t limit);

}  // namespace paperloom_lib::commands::alphaxiv
