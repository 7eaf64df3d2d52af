// Namespace paperloom_lib::commands::discover, the path its callers name; it lives in app/discovery/discover/.
#include "app/discovery/discover/library_index.h"

#include <system_error>

#include "core/db/index.h"
#include "core/pipeline/bib.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::discover {

namespace uni = paperloom_core::text::unicode;

namespace {
// Removes a whole run of closing marks, as left by a citation in running text: "10.5555/ABC.)."
// becomes "10.5555/ABC".
std::string_view strip_trailing_punct(std::string_view s) {
  while (!s.empty() && std::string_view(".,;:)]").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}
}  // namespace

// The steps depend on their order: the prefix goes before the slashes, and the version before the
// trailing punctuation. "arXiv:2301.01234v3" gives "2301.01234".
std::string normalize_arxiv_id(std::string_view text) {
  std::string_view s = uni::trim(text);
  if (s.size() >= 6 && uni::ascii_lower(s.substr(0, 6)) == "arxiv:") s.remove_prefix(6);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const auto v = s.find_last_of("vV");
  if (v != std::string_view::npos && v + 1 < s.size()) {
    bool digits = true;
    for (char c : s.substr(v + 1)) digits = digits && c >= '0' && c <= '9';
    if (digits) s = s.substr(0, v);
  }
  return uni::to_lower(strip_trailing_punct(s));
}

std::string doi_match_key(std::string_view doi) { return uni::to_lower(strip_trailing_punct(uni::trim(doi))); }

// An empty result means the title is too weak to identify a paper: under 20 bytes once normalized,
// or a single word.
std::string qualified_title_key(std::string_view title) {
  std::string key = paperloom_core::pipeline::bib::normalize_title_for_match(title);
  if (key.size() < 20 || key.find(' ') == std::string::npos) return {};
  return key;
}

// A row can add several keys, from its columns and from its own id, so a paper whose id carries
// the identifier is found even with empty columns.
LibraryIndex LibraryIndex::from_rows(const std::vector<paperloom_core::db::papers::MatchKeys>& rows) {
  LibraryIndex ix;
  for (const auto& row : rows) {
    if (row.arxiv_id && !row.arxiv_id->empty()) ix.arxiv_.insert(normalize_arxiv_id(*row.arxiv_id));
    if (row.doi && !row.doi->empty()) ix.doi_.insert(doi_match_key(*row.doi));
    const std::string_view id = row.id;
    if (id.size() >= 6 && id.starts_with("arxiv:")) {
      std::string rest(id.substr(6));
      // Row ids hold "_" in place of the slash of old-style arXiv ids: "hep-th_9901001" becomes
      // "hep-th/9901001".
      for (char& c : rest) {
        if (c == '_') c = '/';
      }
      ix.arxiv_.insert(normalize_arxiv_id(rest));
    } else if (id.size() >= 4 && id.starts_with("doi:")) {
      ix.doi_.insert(doi_match_key(id.substr(4)));
    }
    if (row.title && !row.title->empty()) {
      if (auto key = qualified_title_key(*row.title); !key.empty()) ix.title_.insert(std::move(key));
    }
  }
  return ix;
}

// One matching key is enough, and an id or DOI that doesn't match rules nothing out. Patents stop
// before the title comparison.
bool LibraryIndex::is_known(const paperloom_core::search::SearchHit& hit) const {
  if (hit.arxiv_id && !hit.arxiv_id->empty() && arxiv_.contains(normalize_arxiv_id(*hit.arxiv_id))) return true;
  if (hit.doi && !hit.doi->empty() && doi_.contains(doi_match_key(*hit.doi))) return true;
  if (hit.patent) return false;
  const std::string key = qualified_title_key(hit.title);
  // The empty key means "not qualified" and must not count as a match.
  return !key.empty() && title_.contains(key);
}

LibraryIndex load_library_index(const std::filesystem::path& root) {
  // Opening an index makes its folder: only a library that already has one is read.
  std::error_code ec;
  if (!std::filesystem::is_directory(root / ".paperloom", ec)) return {};
  auto conn = paperloom_core::db::open(root);
  // A failure to open or read gives an empty index, so every hit then counts as new and the caller
  // sees no error.
  if (!conn) return {};
  auto rows = paperloom_core::db::papers::list_match_keys(*conn);
  if (!rows) return {};
  return LibraryIndex::from_rows(*rows);
}

}  // namespace paperloom_lib::commands::discover
