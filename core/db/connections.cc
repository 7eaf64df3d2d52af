/*
 * Turns the references of papers into rows of the connections table and reads them back as a
 * citation graph. A reference is reduced to a canonical key, looked up in a LibraryIndex built
 * from the papers table, and stored with the matching paper id, or with a null one when the work
 * is outside the library. Writes go through refs_to_edges, either for one paper or for the whole
 * library in rebuild_from_disk. A rebuild also leaves a stamp in schema_meta, which is_built looks
 * for and mark_stale removes.
 */
#include "core/db/connections.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <unordered_set>

#include "core/db/authors.h"
#include "core/db/index.h"
#include "core/db/sqlite.h"
#include "core/text/title_key.h"
#include "core/text/unicode.h"

namespace paperloom_core::db {
namespace unicode = paperloom_core::text::unicode;
}
#include "core/json/read.h"
#include "core/pipeline/references.h"
#include "core/references/identifiers.h"
#include "core/fs/read.h"

namespace paperloom_core::db::connections {

namespace ids = paperloom_core::references::identifiers;

namespace {

// Trimming and lower-casing make spellings of one identifier compare equal: with the prefix
// "doi:", " 10.1000/ABC " becomes "doi:10.1000/abc". A blank identifier gives no key, since a bare
// prefix would join unrelated works.
std::optional<std::string> keyed(std::string_view prefix, const std::optional<std::string>& found) {
  if (!found) return std::nullopt;
  std::string_view t = unicode::trim(*found);
  if (t.empty()) return std::nullopt;
  return std::string(prefix) + unicode::to_lower(t);
}

}  // namespace

std::optional<std::string> canonical_arxiv(std::string_view text) { return keyed("arxiv:", ids::find_arxiv_id(text)); }

std::optional<std::string> canonical_doi(std::string_view text) { return keyed("doi:", ids::find_doi(text)); }

// The arXiv id wins when both are present, and an unrecognised one falls through to the DOI. The
// library index registers a paper under both, so either choice can resolve.
std::optional<CanonKey> canonicalize(const RefRow& ref) {
  if (ref.arxiv_id) {
    if (auto k = canonical_arxiv(*ref.arxiv_id)) return CanonKey{std::move(*k), "arxiv"};
  }
  if (ref.doi) {
    if (auto k = canonical_doi(*ref.doi)) return CanonKey{std::move(*k), "doi"};
  }
  return std::nullopt;
}

// Short or one-word titles are too common to identify a work, so they get no key. The length is
// counted in bytes of the normalised key: "deep learning" has 13 and is refused, "attention is all
// you need" has 25 and is kept.
std::optional<std::string> title_key(std::string_view title) {
  // Made in its place: g++ warns on moving a short local string into an optional.
  std::optional<std::string> k(std::in_place, text::title_match_key(title));
  const std::string_view v = *k;
  const bool spaced = std::any_of(v.begin(), v.end(), [](char c) { return c == ' '; });
  // v looks into the string held by k, so it must not be read after the reset.
  if (v.size() < 20 || !spaced) k.reset();
  return k;
}

// The title is tried only after the key misses. This links a reference whose identifier the
// library's own record doesn't carry.
std::optional<std::string> LibraryIndex::resolve_target(std::string_view key,
                                                        const std::optional<std::string>& title) const {
  if (auto it = by_canon.find(std::string(key)); it != by_canon.end()) return it->second;
  if (title) {
    if (auto k = title_key(*title)) {
      if (auto it = by_title.find(*k); it != by_title.end()) return it->second;
    }
  }
  return std::nullopt;
}

// Scans the whole index and takes the smallest key, so the answer doesn't depend on iteration
// order. For a paper with both "doi:10.1000/abc" and "arxiv:2101.00001" the arXiv key is returned,
// because "arxiv:" sorts before "doi:".
std::optional<std::string> LibraryIndex::key_of(std::string_view paper_id) const {
  // Prefer a stable choice among several keys of one paper.
  const std::string* best = nullptr;
  for (const auto& [k, id] : by_canon) {
    if (id == paper_id && (!best || k < *best)) best = &k;
  }
  if (!best) return std::nullopt;
  return *best;
}

// Registers each paper under its arXiv id, its DOI, a key made from its own id, and its title key,
// as far as it has them. try_emplace keeps the first paper to claim a key, so a later duplicate
// never takes it over. Any failed row discards the whole index.
Result<LibraryIndex> build_library_index_sync(Db& db) {
  auto st = db.prepare("SELECT id, arxiv_id, doi, title FROM papers");
  if (!st) return std::unexpected(std::move(st.error()));
  LibraryIndex index;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    std::string id;
    std::optional<std::string> arxiv, doi, title;
    Status ok = st->get(0, id);
    if (ok) ok = st->get(1, arxiv);
    if (ok) ok = st->get(2, doi);
    if (ok) ok = st->get(3, title);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (arxiv) {
      if (auto k = canonical_arxiv(*arxiv)) index.by_canon.try_emplace(std::move(*k), id);
    }
    if (doi) {
      if (auto k = canonical_doi(*doi)) index.by_canon.try_emplace(std::move(*k), id);
    }
    // Old-style arXiv ids contain a slash, so underscores are turned back before the id is
    // searched: "hep-th_9901001" is looked at as "hep-th/9901001". The maps still store the
    // paper's id unchanged.
    std::string slashed = id;
    for (auto& c : slashed) {
      if (c == '_') c = '/';
    }
    if (auto k = canonical_arxiv(slashed)) {
      index.by_canon.try_emplace(std::move(*k), id);
    } else if (auto t = unicode::trim(slashed); !t.empty()) {
      // A paper without any identifier still gets a key of its own, so that a
      // reference matching it by title has something to point at. No reference
      // can produce this key: references only key by a recognised identifier.
      index.by_canon.try_emplace("arxiv:" + unicode::to_lower(t), id);
    }
    if (title) {
      if (auto k = title_key(*title)) index.by_title.try_emplace(std::move(*k), id);
    }
  }
  return index;
}

// The result is an immutable snapshot that several writes can share. Papers added afterwards are
// not in it until a new one is built.
Result<std::shared_ptr<const LibraryIndex>> build_library_index(const std::filesystem::path& root) {
  auto conn = open(root);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto r = conn->call([](Db& db) { return build_library_index_sync(db); });
  if (!r) return std::unexpected(std::move(r.error()));
  return std::make_shared<const LibraryIndex>(std::move(*r));
}

// Each reference passes through the same steps: find a key, drop repeats, resolve the target, drop
// self-citations. The edges keep the order of the references.
std::vector<ConnectionEdge> refs_to_edges(std::string_view src_paper_id, const std::vector<RefRow>& refs,
                                          const LibraryIndex& index, std::string_view source) {
  std::vector<ConnectionEdge> edges;
  std::unordered_set<std::string> used;
  for (const auto& ref : refs) {
    std::optional<CanonKey> key = canonicalize(ref);
    // Without a recognised identifier, a reference can only borrow the key of a library paper with
    // the same title. If there is none it is dropped below, so an outside work known only by title
    // leaves no edge.
    if (!key && ref.title) {
      if (auto tk = title_key(*ref.title)) {
        if (auto it = index.by_title.find(*tk); it != index.by_title.end()) {
          if (auto k = index.key_of(it->second)) {
            // The kind follows the prefix of the borrowed key, so a paper registered only under
            // its own id is also given "arxiv".
            std::string kind = k->starts_with("arxiv:") ? "arxiv" : "doi";
            key = CanonKey{std::move(*k), std::move(kind)};
          }
        }
      }
    }
    if (!key) continue;
    // The first reference with a key wins, and its title and year are the ones stored. Uniqueness
    // is by key, not by target paper.
    if (!used.insert(key->key).second) continue;
    auto target = index.resolve_target(key->key, ref.title);
    // Checked on the resolved id rather than the key, so a paper's reference to itself is caught
    // whether it matched by identifier or by title.
    if (target && *target == src_paper_id) continue;
    // The key is moved out here, so the duplicate check and the target lookup have to come first.
    edges.push_back(ConnectionEdge{std::string(src_paper_id), std::move(key->key), std::move(target),
                                   std::string(source), std::move(key->kind), ref.title, ref.year});
  }
  return edges;
}

namespace {
// The numbered parameters follow the order in which insert_edge binds the fields; change both
// together.
constexpr std::string_view kInsertEdge =
    "INSERT INTO connections (src_paper_id, dst_canon, dst_paper_id, source, dst_kind, dst_label, dst_year) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Takes a prepared statement so that a loop over many edges can reuse one.
Status insert_edge(Stmt& st, const ConnectionEdge& e) {
  if (auto b = st.bind_all(e.src_paper_id, e.dst_canon, e.dst_paper_id, e.source, e.dst_kind, e.dst_label, e.dst_year);
      !b) {
    return b;
  }
  auto r = st.execute();
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}
}  // namespace

// Deletes the paper's rows of this source and inserts the new ones in one transaction, so the two
// belong together. Rows of other sources stay, and an empty edge list just clears this one.
Status replace_for_paper_sync(Db& db, std::string_view src_paper_id, std::string_view source,
                              const std::vector<ConnectionEdge>& edges) {
  return transaction(db, [&]() -> Status {
    if (auto r = db.execute("DELETE FROM connections WHERE src_paper_id = ?1 AND source = ?2", src_paper_id, source);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    auto st = db.cached(kInsertEdge);
    if (!st) return std::unexpected(std::move(st.error()));
    for (const auto& e : edges) {
      if (auto r = insert_edge(*st, e); !r) return r;
    }
    return {};
  });
}

Result<std::size_t> replace_for_paper_with_index(const std::filesystem::path& root, std::string paper_id,
                                                 std::vector<RefRow> refs, std::shared_ptr<const LibraryIndex> index) {
  auto conn = open(root);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return conn->call([paper_id = std::move(paper_id), refs = std::move(refs),
                     index = std::move(index)](Db& db) -> Result<std::size_t> {
    // A null index behaves like an empty library: references with an identifier still become
    // edges, but with no target, and those with only a title are dropped. The count returned is of
    // edges written, not of references passed in.
    static const LibraryIndex empty;
    auto edges = refs_to_edges(paper_id, refs, index ? *index : empty, kSourceRefs);
    if (auto r = replace_for_paper_sync(db, paper_id, kSourceRefs, edges); !r) return std::unexpected(std::move(r.error()));
    return edges.size();
  });
}

// Columns are read by position, so the SQL must select the seven of kEdgeColumns in that order.
// The parameters are all bound as text.
Result<std::vector<ConnectionEdge>> read_edges(Db& db, std::string_view sql, const std::vector<std::string>& params) {
  auto st = db.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto b = st->bind_texts(params); !b) return std::unexpected(std::move(b.error()));
  std::vector<ConnectionEdge> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) break;
    ConnectionEdge e;
    Status ok = st->get(0, e.src_paper_id);
    if (ok) ok = st->get(1, e.dst_canon);
    if (ok) ok = st->get(2, e.dst_paper_id);
    if (ok) ok = st->get(3, e.source);
    if (ok) ok = st->get(4, e.dst_kind);
    if (ok) ok = st->get(5, e.dst_label);
    if (ok) ok = st->get(6, e.dst_year);
    if (!ok) return std::unexpected(std::move(ok.error()));
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<RefRow>> parse_references(std::string_view text) {
  // One reader of the file for the whole program; the connections keep only what they match on.
  auto refs = pipeline::parse_refs_file(text);
  if (!refs) return std::unexpected(std::move(refs.error()));
  std::vector<RefRow> out;
  out.reserve(refs->size());
  for (auto& r : *refs) out.push_back(RefRow{std::move(r.arxiv_id), std::move(r.doi), std::move(r.title), r.year});
  return out;
}

namespace {

// A missing, unreadable or malformed file counts as no references, so one bad folder can't stop a
// rebuild. The paper then has no edges from this source afterwards.
std::vector<RefRow> references_of(const std::filesystem::path& folder) {
  auto path = folder / "references.json";
  std::error_code ec;
  // The error_code overload doesn't throw; a path that can't be checked is treated as missing.
  if (!std::filesystem::exists(path, ec)) return {};
  auto bytes = files::read_sidecar(path);
  if (!bytes) return {};
  auto refs = parse_references(*bytes);
  if (!refs) return {};
  return std::move(*refs);
}

// Cuts the prefix by its length, 6 for "arxiv:" and 4 for "doi:", so "arxiv:2101.00001" gives
// "2101.00001". A key with neither prefix is returned whole.
std::string bare_id(const std::string& key) {
  if (key.starts_with("arxiv:")) return key.substr(6);
  if (key.starts_with("doi:")) return key.substr(4);
  return key;
}

constexpr std::string_view kEdgeColumns =
    "SELECT src_paper_id, dst_canon, dst_paper_id, source, dst_kind, dst_label, dst_year FROM connections ";

}  // namespace

// Works in three stages: one job lists the papers, the calling thread reads their reference files,
// and a second job replaces the edges.
Result<RebuildSummary> rebuild_from_disk(const std::filesystem::path& root) {
  auto conn = open(root);
  if (!conn) return std::unexpected(std::move(conn.error()));
  using Pair = std::pair<std::string, std::string>;
  auto papers = conn->call([](Db& db) -> Result<std::vector<Pair>> {
    auto st = db.prepare("SELECT id, folder_path FROM papers");
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<Pair> out;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      Pair p;
      Status ok = st->get(0, p.first);
      if (ok) ok = st->get(1, p.second);
      if (!ok) return std::unexpected(std::move(ok.error()));
      out.push_back(std::move(p));
    }
    return out;
  });
  if (!papers) return std::unexpected(std::move(papers.error()));

  // The files are read here, off the worker, so other jobs of the library run meanwhile.
  std::vector<std::pair<std::string, std::vector<RefRow>>> refs;
  refs.reserve(papers->size());
  for (auto& [id, folder] : *papers) refs.emplace_back(std::move(id), references_of(folder));

  return conn->call([refs = std::move(refs)](Db& db) -> Result<RebuildSummary> {
    // Built in the writing job rather than with the earlier listing, so papers added while the
    // files were read can already be targets. They get no outgoing edges of their own in this run.
    auto index = build_library_index_sync(db);
    if (!index) return std::unexpected(std::move(index.error()));
    RebuildSummary summary;
    auto r = transaction(db, [&]() -> Status {
      // The literal has to equal kSourceRefs, under which the loop below inserts; otherwise old
      // rows would remain beside the new ones.
      if (auto d = db.exec("DELETE FROM connections WHERE source = 'refs'"); !d) return d;
      auto st = db.prepare(kInsertEdge);
      if (!st) return std::unexpected(std::move(st.error()));
      // Counts distinct outside works: three papers citing the same one add 3 to rows but 1 to
      // externals_tracked.
      std::set<std::string> outside;
      for (const auto& [id, list] : refs) {
        for (const auto& e : refs_to_edges(id, list, *index, kSourceRefs)) {
          if (auto ins = insert_edge(*st, e); !ins) return ins;
          ++summary.rows;
          if (!e.dst_paper_id) outside.insert(e.dst_canon);
        }
      }
      summary.externals_tracked = outside.size();
      auto stamp = std::to_string(authors::now_ms());
      // Written in the same transaction as the edges, so the stamp goes with a completed
      // replacement. It overwrites the stamp of an earlier rebuild.
      if (auto m = db.execute("INSERT OR REPLACE INTO schema_meta(key, value) VALUES (?1, ?2)", kRebuiltAtKey, stamp);
          !m) {
        return std::unexpected(std::move(m.error()));
      }
      return {};
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return summary;
  });
}

// Removes only the stamp. The edges stay and can still be read until a rebuild replaces them, and
// having no stamp to delete is not an error.
Status mark_stale(const std::filesystem::path& root) {
  auto conn = open(root);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return conn->call([](Db& db) -> Status {
    auto r = db.execute("DELETE FROM schema_meta WHERE key = ?1", kRebuiltAtKey);
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  });
}

// Tests only that the stamp exists; its time is not looked at.
Result<bool> is_built(const std::filesystem::path& root) {
  auto conn = open(root);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return conn->call([](Db& db) -> Result<bool> {
    auto v = db.query_value<bool>("SELECT EXISTS(SELECT 1 FROM schema_meta WHERE key = ?1)", kRebuiltAtKey);
    if (!v) return std::unexpected(std::move(v.error()));
    return v->value_or(false);
  });
}

// Outgoing edges include outside works, whose target is null. Incoming ones are found by the
// target id stored when the edge was written. An id that matches nothing gives two empty lists,
// not an error.
Result<PaperConnections> get_for_paper(const std::filesystem::path& root, std::string paper_id) {
  auto conn = open(root);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return conn->call([id = std::move(paper_id)](Db& db) -> Result<PaperConnections> {
    PaperConnections c;
    auto out = read_edges(db, std::string(kEdgeColumns) + "WHERE src_paper_id = ?1", {id});
    if (!out) return std::unexpected(std::move(out.error()));
    auto in = read_edges(db, std::string(kEdgeColumns) + "WHERE dst_paper_id = ?1", {id});
    if (!in) return std::unexpected(std::move(in.error()));
    c.outgoing = std::move(*out);
    c.incoming = std::move(*in);
    return c;
  });
}

// Pairs are returned as stored, without merging: two papers joined by more than one row appear
// more than once.
Result<std::vector<InternalEdge>> internal_edges(const std::filesystem::path& root) {
  auto conn = open(root);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return conn->call([](Db& db) -> Result<std::vector<InternalEdge>> {
    auto st = db.prepare("SELECT src_paper_id, dst_paper_id FROM connections WHERE dst_paper_id IS NOT NULL");
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<InternalEdge> out;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      InternalEdge e;
      Status ok = st->get(0, e.src_paper_id);
      if (ok) ok = st->get(1, e.dst_paper_id);
      if (!ok) return std::unexpected(std::move(ok.error()));
      out.push_back(std::move(e));
    }
    return out;
  });
}

// Folds the rows into one entry per outside work. The ordering makes the result repeatable: label
// and year each come from the lowest citing id that has one, and the citing list is sorted.
Result<ExternalIndex> external_index(const std::filesystem::path& root) {
  auto conn = open(root);
  if (!conn) return std::unexpected(std::move(conn.error()));
  return conn->call([](Db& db) -> Result<ExternalIndex> {
    auto st = db.prepare(
        "SELECT dst_canon, dst_kind, dst_label, dst_year, src_paper_id FROM connections WHERE dst_paper_id IS NULL "
        "ORDER BY dst_canon, src_paper_id");
    if (!st) return std::unexpected(std::move(st.error()));
    ExternalIndex out;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      std::string canon, kind, src;
      std::optional<std::string> label;
      std::optional<std::int32_t> year;
      Status ok = st->get(0, canon);
      if (ok) ok = st->get(1, kind);
      if (ok) ok = st->get(2, label);
      if (ok) ok = st->get(3, year);
      if (ok) ok = st->get(4, src);
      if (!ok) return std::unexpected(std::move(ok.error()));
      auto [it, fresh] = out.try_emplace(canon);
      ExternalTarget& t = it->second;
      if (fresh) {
        t.dst_canon = canon;
        t.dst_kind = kind;
        t.bare_id = bare_id(canon);
      }
      if (!t.dst_label && label) t.dst_label = std::move(label);
      if (!t.dst_year && year) t.dst_year = year;
      // A paper can have several rows for one work, for example under different sources, and must
      // be listed once.
      if (std::find(t.citing.begin(), t.citing.end(), src) == t.citing.end()) t.citing.push_back(std::move(src));
    }
    return out;
  });
}

}  // namespace paperloom_core::db::connections
