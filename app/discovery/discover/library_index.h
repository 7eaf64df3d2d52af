// Namespace paperloom_lib::commands::discover, the path its callers name; it lives in app/discovery/discover/.
// Which outside results the library already holds: its papers' arXiv ids, DOIs
// and longer titles, read once per discovery run from the library's index.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/db/papers.h"
#include "core/search/hit.h"

namespace paperloom_lib::commands::discover {

// The comparable form of an arXiv id: no "arXiv:" prefix, slashes at the ends,
// version suffix or trailing punctuation, lower case.
std::string normalize_arxiv_id(std::string_view text);
std::string doi_match_key(std::string_view doi);
// The title's match key when it is long enough to trust (20 bytes and two
// words at least); empty otherwise.
std::string qualified_title_key(std::string_view title);

class LibraryIndex {
 public:
  static LibraryIndex from_rows(const std::vector<paperloom_core::db::papers::MatchKeys>& rows);
  bool is_known(const paperloom_core::search::SearchHit& hit) const;
  bool empty() const { return arxiv_.empty() && doi_.empty() && title_.empty(); }

 private:
  std::unordered_set<std::string> arxiv_, doi_, title_;
};

// The index of the library at `root`; empty (nothing known) when the library's
// index cannot be opened or read, or `root` is no library.
LibraryIndex load_library_index(const std::filesystem::path& root);

}  // namespace paperloom_lib::commands::discover
