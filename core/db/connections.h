// Citation connections: the references of every paper that resolve to a
// canonical id ("arxiv:…" or "doi:…"), pointing at a library paper or at a
// work outside the library, with the full rebuild from the paper folders and
// the queries of the graph and the paper view.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.h"

namespace paperloom_core::db {
class Db;
}

namespace paperloom_core::db::connections {

inline constexpr std::string_view kSourceRefs = "refs";
inline constexpr std::string_view kRebuiltAtKey = "connections_rebuilt_at";

// The canonical keys of a cited work; none for a blank text. A text in which no
// identifier is found gives none as well (never a key made of a word such as
// "Preprint").
std::optional<std::string> canonical_arxiv(std::string_view text);
std::optional<std::string> canonical_doi(std::string_view text);

struct RefRow {
  std::optional<std::string> arxiv_id;  // "arxivId"
  std::optional<std::string> doi;       // "doi"
  std::optional<std::string> title;     // "title"
  std::optional<std::int32_t> year;     // "year"
};

struct CanonKey {
  std::string key;
  std::string kind;  // "arxiv" or "doi"
};
std::optional<CanonKey> canonicalize(const RefRow& ref);

struct ConnectionEdge {
  std::string src_paper_id;
  std::string dst_canon;
  std::optional<std::string> dst_paper_id;
  std::string source;
  std::string dst_kind;
  std::optional<std::string> dst_label;
  std::optional<std::int32_t> dst_year;
  bool operator==(const ConnectionEdge&) const = default;
};

// A snapshot of the library's papers by canonical key and by title key.
struct LibraryIndex {
  std::unordered_map<std::string, std::string> by_canon;
  std::unordered_map<std::string, std::string> by_title;

  std::optional<std::string> resolve_target(std::string_view key, const std::optional<std::string>& title) const;
  // Any key under which `paper_id` is known.
  std::optional<std::string> key_of(std::string_view paper_id) const;
};

// The title key when it is long enough to match on (20+ bytes, 2+ words).
std::optional<std::string> title_key(std::string_view title);

Result<LibraryIndex> build_library_index_sync(Db& db);
Result<std::shared_ptr<const LibraryIndex>> build_library_index(const std::filesystem::path& root);

std::vector<ConnectionEdge> refs_to_edges(std::string_view src_paper_id, const std::vector<RefRow>& refs,
                                          const LibraryIndex& index, std::string_view source);
Status replace_for_paper_sync(Db& db, std::string_view src_paper_id, std::string_view source,
                              const std::vector<ConnectionEdge>& edges);
// Replaces the paper's "refs" rows; gives the number of edges written.
Result<std::size_t> replace_for_paper_with_index(const std::filesystem::path& root, std::string paper_id,
                                                 std::vector<RefRow> refs, std::shared_ptr<const LibraryIndex> index);

// Reads rows of (src_paper_id, dst_canon, dst_paper_id, source, dst_kind,
// dst_label, dst_year) of `sql` bound to `params`.
Result<std::vector<ConnectionEdge>> read_edges(Db& db, std::string_view sql, const std::vector<std::string>& params);

// The references of a `references.json` text, as the connections read them.
Result<std::vector<RefRow>> parse_references(std::string_view text);

struct RebuildSummary {
  std::uint64_t rows = 0;
  std::uint64_t externals_tracked = 0;
};

// Written for the paper view by core/db/connections_json.h.
struct PaperConnections {
  std::vector<ConnectionEdge> outgoing;
  std::vector<ConnectionEdge> incoming;
};

struct InternalEdge {
  std::string src_paper_id;
  std::string dst_paper_id;
  bool operator==(const InternalEdge&) const = default;
};

struct ExternalTarget {
  std::string dst_canon;
  std::string dst_kind;
  std::string bare_id;
  std::optional<std::string> dst_label;
  std::optional<std::int32_t> dst_year;
  std::vector<std::string> citing;
};
using ExternalIndex = std::map<std::string, ExternalTarget>;

Result<RebuildSummary> rebuild_from_disk(const std::filesystem::path& root);
Status mark_stale(const std::filesystem::path& root);
Result<bool> is_built(const std::filesystem::path& root);
Result<PaperConnections> get_for_paper(const std::filesystem::path& root, std::string paper_id);
Result<std::vector<InternalEdge>> internal_edges(const std::filesystem::path& root);
Result<ExternalIndex> external_index(const std::filesystem::path& root);

}  // namespace paperloom_core::db::connections
