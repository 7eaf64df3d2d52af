// Namespace paperloom_lib::commands::papers, the path its callers name; it lives in app/papers/.
// Ranked full-text search over one library's papers, as the papers_search_*
// commands and the assistant's library search read it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>
#include <atomic>

#include "core/db/papers.h"
#include "core/error.h"

namespace paperloom_lib::commands::papers {

using paperloom_core::Result;
using paperloom_core::Status;

struct SearchArgs {
  std::string root_path;
  std::string query;
  std::uint32_t limit = 50;
  std::optional<std::string> tag;
  bool any_words = false;
};

// A page of the search as the Library page reads it: hits from `offset`, the
// true count of matches, and, with a `searchKey`, an older search of the same
// key still waiting for the index dropped unrun (answered as superseded), and
// snippets cut for the first `snippets` hits alone when that is given.
struct SearchPageArgs {
  std::string root_path;
  std::string query;
  std::optional<std::string> tag;
  bool any_words = false;
  std::uint32_t offset = 0;
  std::uint32_t limit = 100;
  std::optional<std::string> search_key;
  // How many of the page's first hits carry a snippet; all of them by default.
  std::optional<std::uint32_t> snippets;
};

// Best first, at most `limit` (clamped to 1..1000); a query without a usable
// word gives no hits. Fails with the index's error.
// Fails with the words the page shows while the library's search index is
// being updated (see db::search_index_updating): its answers would be those of
// a table about to be replaced.
Status search_index_ready(const std::string& root_path);

Result<std::vector<paperloom_core::db::papers::PaperHit>> papers_search_fts(const SearchArgs& args);

// The newest search of each key. take() answers whether a search is still the
// newest of its key, by the order the searches arrived in: one that arrives
// after a newer one was taken is never the newest.
class SearchTickets {
 public:
  std::function<bool()> take(const std::string& key, std::uint64_t arrival);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<std::uint64_t>>> latest_;
};

}  // namespace paperloom_lib::commands::papers
