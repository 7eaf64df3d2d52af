// Papers in the library index: the list page and the single paper, the light
// lists other subsystems match against, full-text search, the upsert that
// writes everything the index knows about one paper, and deletion.
//
// Every operation takes the library's connection and runs as one job on its
// worker; `_tx` functions run inside the caller's transaction.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

// PaperUpsert carries JSON values by value, so the full type is needed here.
#include <nlohmann/json.hpp>

#include "core/db/authors.h"
#include "core/error.h"

namespace paperloom_core::db {
class Db;
class IndexConnection;
}  // namespace paperloom_core::db

namespace paperloom_core::db::papers {

using Json = nlohmann::ordered_json;

// One paper of a list page. JSON: every key, always, null when absent.
struct PaperRow {
  std::string id;
  std::string folder_path;
  std::optional<std::string> pdf_path;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> openreview_id;
  std::optional<std::string> doi;
  std::optional<std::string> title;
  std::optional<std::int32_t> year;
  std::optional<std::string> published;
  std::optional<std::string> primary_category;
  std::optional<std::string> venue;
  std::optional<std::string> venue_id;
  std::vector<std::string> authors;
  std::vector<std::string> tags;
  std::optional<std::string> main_attachment_kind;
  std::optional<std::int64_t> added_at;
};

// One paper with all its lists; the abstract's key is "abstract_".
struct PaperFull {
  std::string id;
  std::string folder_path;
  std::optional<std::string> pdf_path;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> openreview_id;
  std::optional<std::string> doi;
  std::optional<std::string> title;
  std::optional<std::int32_t> year;
  std::optional<std::string> venue;
  std::optional<std::string> venue_id;
  std::optional<std::string> abstract_;
  std::vector<std::string> authors;
  std::vector<std::string> tags;
  std::vector<std::string> categories;
  std::vector<std::string> links;
};

struct PaperFilter {
  std::optional<std::string> tag;
  std::optional<std::string> author;  // the raw on-paper name, exactly
  std::optional<std::int32_t> year;
};

struct PaperHit {
  std::string id;
  std::optional<std::string> title;
  std::string snippet;
};

struct MatchKeys {
  std::string id;
  std::string folder_path;
  std::optional<std::string> title;
  std::optional<std::string> doi;
  std::optional<std::string> arxiv_id;
};

Json to_json(const PaperRow& r);
Json to_json(const PaperFull& r);
Json to_json(const PaperHit& r);
// Reads the filter (object or [tag, author, year]) with the typed reader's texts.
Result<PaperFilter> read_filter(const Json& value);

// Newest first (by first indexing, then by id); the page size is clamped to
// 1..500. The list and a paper's details are read on the index's reading
// connection (IndexConnection::read), beside whatever holds the worker. With `after_id` the page is the rows that follow that paper (`page`
// is then not used), read along the list's index rather than counted off from
// the top; an `after_id` the index no longer holds fails with kListMoved.
inline constexpr std::string_view kListMoved = "The list changed while it was read: the paper to continue after is gone";
Result<std::vector<PaperRow>> list(const IndexConnection& conn, PaperFilter filter, std::uint32_t page,
                                   std::uint32_t page_size, std::optional<std::string> after_id = std::nullopt);

// The same page as the JSON text of its rows, written straight from the index
// (what the list command answers): the whole library's list is read in pages, and
// a tree of values per row cost as much again as the reads. Rows the direct writer
// cannot take (text that is not UTF-8, values of an unexpected type) are written
// by the general path, with its replacements and errors.
Result<std::string> list_json(const IndexConnection& conn, PaperFilter filter, std::uint32_t page,
                              std::uint32_t page_size, std::optional<std::string> after_id);
Result<std::optional<PaperFull>> get(const IndexConnection& conn, std::string id);
// (id, title) of every paper with a non-empty title.
Result<std::vector<std::pair<std::string, std::string>>> list_id_title(const IndexConnection& conn);
Result<std::vector<MatchKeys>> list_match_keys(const IndexConnection& conn);

// Ids of the papers whose arrival date is not stored yet.
Result<std::vector<std::string>> ids_missing_added_at(const IndexConnection& conn);
// Sets `added_at` for each (id, ms) in one transaction.
Status set_added_at(const IndexConnection& conn, std::vector<std::pair<std::string, std::int64_t>> values);

// ---- full-text search ----

// Quoted terms (runs of letters and digits of two or more characters) joined
// by `joiner`, the last one a prefix term; nothing when no term is left.
std::optional<std::string> fts_match_expr(std::string_view text, std::string_view joiner);
// Every word must match.
Result<std::vector<PaperHit>> search_fts(const IndexConnection& conn, std::string_view text,
                                         std::optional<std::string> tag, std::uint32_t limit);
// Any word may match.
Result<std::vector<PaperHit>> search_fts_any_words(const IndexConnection& conn, std::string_view text,
                                                   std::optional<std::string> tag, std::uint32_t limit);
// One page of ranked hits and the number of papers that match in all.
struct SearchPage {
  std::uint64_t total = 0;
  std::vector<PaperHit> hits;
  // The search was dropped unrun: a newer one had been asked for meanwhile.
  bool superseded = false;
};
// The hits from `offset` on, at most `limit` (clamped to 1..1000), best first,
// and the true count of matches; no usable word gives an empty page.
// `wanted`, when given, is asked on the index's worker just before the search
// runs and again while it ranks; false drops it (an older keystroke's search
// behind a newer one), and the page comes back superseded. Only
// the first `snippets` hits of the page carry a snippet (the others an empty
// one). The connection keeps the ranking of its last search while the index
// is unchanged, so further pages of it are not ranked again.
Result<SearchPage> search_fts_page(const IndexConnection& conn, std::string_view text, std::optional<std::string> tag,
                                   bool any_words, std::uint32_t offset, std::uint32_t limit,
                                   std::function<bool()> wanted = {}, std::uint32_t snippets = 1000);
Result<SearchPage> run_fts_page(const IndexConnection& conn, std::string match_expr, std::optional<std::string> tag,
                                std::uint32_t offset, std::uint32_t limit, std::function<bool()> wanted = {},
                                std::uint32_t snippets = 1000);
// Makes the search table agree with the papers when another connection has
// committed since the last look and the two hold different numbers of papers:
// missing rows are written from the index, stray and doubled ones dropped.
// Gives the number of papers mended. Run when the index opens and by every
// search before it ranks.
Result<std::size_t> ensure_search_rows_agree(Db& db);
// Runs a match expression; the limit is clamped to 1..1000; best first.
Result<std::vector<PaperHit>> run_fts(const IndexConnection& conn, std::string match_expr,
                                      std::optional<std::string> tag, std::uint32_t limit);

// ---- writing ----

struct PaperUpsert {
  std::string id;
  std::string folder_path;
  std::optional<std::string> pdf_path;
  std::optional<std::string> arxiv_id;
  std::optional<std::string> openreview_id;
  std::optional<std::string> doi;
  std::optional<std::string> title;
  std::optional<std::int32_t> year;
  std::optional<std::string> published;
  std::optional<std::string> primary_category;
  std::optional<std::string> venue;
  std::optional<std::string> venue_id;
  std::optional<std::string> abstract;
  std::optional<std::string> main_attachment_kind;
  std::optional<std::int64_t> added_at;
  std::vector<std::string> authors;                  // used when author_inputs is empty
  std::vector<authors::AuthorInput> author_inputs;   // used whenever not empty
  std::vector<Json> openalex_authorships;            // only to enrich profiles
  std::vector<std::string> tags;
  std::vector<std::string> categories;
  std::vector<std::string> links;
  std::optional<std::string> fulltext;
};

// Writes the paper's row, authors, tags, categories, links, full text and
// search row in one transaction, replacing what was stored (imported_at kept).
Status upsert(const IndexConnection& conn, PaperUpsert paper);
// The same steps inside the caller's transaction. A caller that undoes them
// with ROLLBACK TO a savepoint (rather than a ROLLBACK) calls forget_search_rows.
Status upsert_tx(Db& db, const PaperUpsert& paper, std::int64_t now);
// Drops what this connection remembers about where search rows live.
void forget_search_rows(Db& db);
// Many papers in one job and one transaction, each under a savepoint of its
// own: a paper that fails is rolled back alone. One result per paper, in order.
Result<std::vector<Status>> upsert_many(const IndexConnection& conn, std::vector<PaperUpsert> papers);

struct DeletePreview {
  std::optional<std::string> folder_path;
  std::optional<std::string> title;
  std::uint32_t incoming_citations = 0;
  std::uint32_t outgoing_citations = 0;
  std::vector<std::string> inbound_manual_links;
};
Json to_json(const DeletePreview& p);

Result<DeletePreview> delete_preview(const IndexConnection& conn, std::string id);
// (paper id, folder) of every paper whose manual links name `id`, by paper id.
Result<std::vector<std::pair<std::string, std::string>>> inbound_link_folders(const IndexConnection& conn,
                                                                              std::string id);
// Removes the paper's rows from every per-paper table (`delete` is a keyword).
Status delete_(const IndexConnection& conn, std::string id);

}  // namespace paperloom_core::db::papers
