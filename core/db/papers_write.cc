#include <nlohmann/json.hpp>

#include "core/db/authors.h"
#include "core/db/fts_rows.h"
#include "core/db/index.h"
#include "core/db/papers.h"
#include "core/db/sqlite.h"

namespace paperloom_core::db::papers {

namespace {

Status replace_values(Db& db, std::string_view table_delete, std::string_view insert, std::string_view id,
                      const std::vector<std::string>& values) {
  if (auto r = db.execute(table_delete, id); !r) return std::unexpected(std::move(r.error()));
  for (const auto& v : values) {
    if (auto r = db.execute(insert, id, v); !r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

template <class T>
Status status_of(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// A paper's row of the search table, as its other rows give it.
struct SearchRow {
  std::string_view id, title, abstract;
  std::string_view body;      // the record's full text, or `stored`
  std::string stored;         // the full text kept from before, when the record has none
  std::string names;
};

Status write_search_row(Db& db, const SearchRow& row) {
  // A search row that already holds these texts stays as it is: taking a row
  // out of the search index reads and splits its text into words again, as
  // much work as writing it, and a library copied or checked out afresh has
  // every folder newer than its row while no text changed.
  auto same = detail::fts_row_holds(db, row.id, row.title, row.abstract, row.body, row.names);
  if (!same) return std::unexpected(std::move(same.error()));
  if (*same) return {};
  if (auto r = detail::fts_delete_tx(db, row.id); !r) return r;
  return detail::fts_insert_tx(db, row.id, row.title, row.abstract, row.body, row.names);
}

// Every row of the paper but its search row, which it answers.
Result<SearchRow> upsert_rows_tx(Db& db, const PaperUpsert& p, std::int64_t now) {
  auto row = db.execute(
      "INSERT INTO papers (id, folder_path, pdf_path, arxiv_id, openreview_id, doi, title, year, published, "
      "primary_category, venue, venue_id, abstract, main_attachment_kind, imported_at, updated_at, added_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
      "COALESCE((SELECT imported_at FROM papers WHERE id = ?1), ?15), ?15, ?16) "
      "ON CONFLICT(id) DO UPDATE SET folder_path = excluded.folder_path, pdf_path = excluded.pdf_path, "
      "arxiv_id = excluded.arxiv_id, openreview_id = excluded.openreview_id, doi = excluded.doi, "
      "title = excluded.title, year = excluded.year, published = excluded.published, "
      "primary_category = excluded.primary_category, venue = excluded.venue, venue_id = excluded.venue_id, "
      "abstract = excluded.abstract, main_attachment_kind = excluded.main_attachment_kind, "
      "updated_at = excluded.updated_at, added_at = excluded.added_at",
      p.id, p.folder_path, p.pdf_path, p.arxiv_id, p.openreview_id, p.doi, p.title, p.year, p.published,
      p.primary_category, p.venue, p.venue_id, p.abstract, p.main_attachment_kind, now, p.added_at);
  if (!row) return std::unexpected(std::move(row.error()));

  auto replaced = authors::replace_paper_authors_tx(
      db, p.id, p.author_inputs.empty() ? authors::inputs_from_names(p.authors) : p.author_inputs);
  if (!replaced) return std::unexpected(std::move(replaced.error()));

  // Enrichment never fails the paper: an authorship without a usable id, without
  // a profile, or whose update fails is passed over.
  for (const auto& ship : p.openalex_authorships) {
    if (!ship.is_object()) continue;
    auto author = ship.find("author");
    if (author == ship.end() || !author->is_object()) continue;
    auto id = author->find("id");
    if (id == author->end() || !id->is_string()) continue;
    auto norm = authors::normalize_openalex_author_id(id->get_ref<const std::string&>());
    if (!norm) continue;
    auto profile = db.query_value<std::string>("SELECT id FROM author_profiles WHERE openalex_id = ?", *norm);
    if (!profile || !*profile) continue;
    (void)authors::enrich_profile_from_openalex(db, **profile, ship, p.year);
  }

  if (auto c = authors::cleanup_orphans_among_tx(db, replaced->previous_ids); !c) {
    return std::unexpected(std::move(c.error()));
  }

  if (auto r = replace_values(db, "DELETE FROM tags WHERE paper_id = ?",
                              "INSERT OR IGNORE INTO tags(paper_id, tag) VALUES (?, ?)", p.id, p.tags);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = replace_values(db, "DELETE FROM categories WHERE paper_id = ?",
                              "INSERT OR IGNORE INTO categories(paper_id, category) VALUES (?, ?)", p.id,
                              p.categories);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = replace_values(db, "DELETE FROM links WHERE paper_id = ?",
                              "INSERT OR IGNORE INTO links(paper_id, link) VALUES (?, ?)", p.id, p.links);
      !r) {
    return std::unexpected(std::move(r.error()));
  }

  // A record without full text keeps the stored one, and so does its search
  // row: the body must stay searchable after a re-index that did not extract it.
  SearchRow search{p.id, p.title ? std::string_view(*p.title) : "", p.abstract ? std::string_view(*p.abstract) : "",
                   {}, {}, {}};
  if (p.fulltext) {
    auto r = db.execute("INSERT OR REPLACE INTO fulltext(paper_id, text, extracted_at) VALUES (?, ?, ?)", p.id,
                        *p.fulltext, now);
    if (!r) return std::unexpected(std::move(r.error()));
    search.body = *p.fulltext;
  } else {
    auto stored = db.query_value<std::optional<std::string>>("SELECT text FROM fulltext WHERE paper_id = ?", p.id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored && **stored) search.stored = std::move(***stored);
  }

  for (const auto& a : replaced->resolved) {
    if (!search.names.empty()) search.names += ", ";
    search.names += a.name;
  }
  return search;
}

}  // namespace

Status upsert_tx(Db& db, const PaperUpsert& p, std::int64_t now) {
  auto search = upsert_rows_tx(db, p, now);
  if (!search) return status_of(search);
  if (!p.fulltext) search->body = search->stored;
  return write_search_row(db, *search);
}

void forget_search_rows(Db& db) { detail::fts_forget(db); }

Status upsert(const IndexConnection& conn, PaperUpsert paper) {
  return conn.call([paper = std::move(paper)](Db& db) -> Status {
    const std::int64_t now = authors::now_ms();
    auto r = transaction(db, [&] { return upsert_tx(db, paper, now); });
    if (!r) detail::fts_forget(db);
    return r;
  });
}

Result<std::vector<Status>> upsert_many(const IndexConnection& conn, std::vector<PaperUpsert> papers) {
  return conn.call([papers = std::move(papers)](Db& db) -> Result<std::vector<Status>> {
    const std::int64_t now = authors::now_ms();
    std::vector<Status> results;
    results.reserve(papers.size());
    auto r = transaction(db, [&]() -> Status {
      // Each paper's rows in a savepoint of their own, so that a failing paper is
      // rolled back alone; the search rows after them all. The full-text table
      // writes what it holds in memory at every savepoint once it has been
      // written in the transaction: a search row per savepoint made the batch
      // half as slow again as writing the same rows in one go.
      std::vector<SearchRow> search;
      search.reserve(papers.size());
      for (const auto& p : papers) {
        if (auto s = db.exec("SAVEPOINT paper_upsert"); !s) return s;
        auto one = upsert_rows_tx(db, p, now);
        if (!one) {
          if (auto s = db.exec("ROLLBACK TO paper_upsert"); !s) return s;
        }
        if (auto s = db.exec("RELEASE paper_upsert"); !s) return s;
        if (one) {
          search.push_back(std::move(*one));
          results.emplace_back();
        } else {
          results.push_back(std::unexpected(std::move(one.error())));
        }
      }
      // In the papers' order, so that a paper given twice keeps its last row. A
      // body read back is pointed at only now that its row no longer moves.
      for (std::size_t i = 0, k = 0; i < papers.size(); ++i) {
        if (!results[i]) continue;
        SearchRow& row = search[k++];
        if (!papers[i].fulltext) row.body = row.stored;
        // A search row that cannot be written fails the batch: the transaction
        // is rolled back whole, and no paper is left without its search row.
        if (auto s = write_search_row(db, row); !s) return s;
      }
      return {};
    });
    if (!r) {
      detail::fts_forget(db);
      return std::unexpected(std::move(r.error()));
    }
    return results;
  });
}

Result<DeletePreview> delete_preview(const IndexConnection& conn, std::string id) {
  return conn.call([id = std::move(id)](Db& db) -> Result<DeletePreview> {
    DeletePreview p;
    {
      auto st = db.cached("SELECT folder_path, title FROM papers WHERE id = ?");
      if (!st) return std::unexpected(std::move(st.error()));
      if (st->bind_all(id)) {
        if (auto row = st->step(); row && *row) {
          auto folder = st->text(0);
          auto title = st->opt_text(1);
          if (folder && title) {
            p.folder_path = std::move(*folder);
            p.title = std::move(*title);
          }
        }
      }
    }
    auto count = [&](std::string_view sql) -> Result<std::uint32_t> {
      auto st = db.cached(sql);
      if (!st) return std::unexpected(std::move(st.error()));
      if (!st->bind_all(id)) return 0u;
      auto row = st->step();
      if (!row || !*row) return 0u;
      return static_cast<std::uint32_t>(st->i64(0).value_or(0));
    };
    auto in = count("SELECT COUNT(*) FROM connections WHERE dst_paper_id = ?");
    if (!in) return std::unexpected(std::move(in.error()));
    auto out = count("SELECT COUNT(*) FROM connections WHERE src_paper_id = ? AND dst_paper_id IS NOT NULL");
    if (!out) return std::unexpected(std::move(out.error()));
    p.incoming_citations = *in;
    p.outgoing_citations = *out;
    auto st = db.query("SELECT paper_id FROM links WHERE link = ? ORDER BY paper_id", id);
    if (!st) return std::unexpected(std::move(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      if (auto v = st->text(0)) p.inbound_manual_links.push_back(std::move(*v));
    }
    return p;
  });
}

Result<std::vector<std::pair<std::string, std::string>>> inbound_link_folders(const IndexConnection& conn,
                                                                              std::string id) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  return conn.call([id = std::move(id)](Db& db) -> Result<Pairs> {
    auto st = db.query(
        "SELECT papers.id, papers.folder_path FROM links JOIN papers ON papers.id = links.paper_id "
        "WHERE links.link = ? ORDER BY papers.id",
        id);
    if (!st) return std::unexpected(std::move(st.error()));
    Pairs out;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      out.emplace_back(st->text(0).value_or(""), st->text(1).value_or(""));
    }
    return out;
  });
}

Status delete_(const IndexConnection& conn, std::string id) {
  return conn.call([id = std::move(id)](Db& db) -> Status {
    auto r = transaction(db, [&]() -> Status {
      auto previous = db.query("SELECT author_id FROM authors WHERE paper_id = ? AND author_id IS NOT NULL", id);
      if (!previous) return status_of(previous);
      std::vector<std::string> candidates;
      for (;;) {
        auto row = previous->step();
        if (!row) return status_of(row);
        if (!*row) break;
        if (auto v = previous->text(0)) candidates.push_back(std::move(*v));
      }
      previous = Result<Stmt>{};
      for (std::string_view table : {"authors", "tags", "links", "categories", "fulltext"}) {
        if (auto d = db.execute("DELETE FROM " + std::string(table) + " WHERE paper_id = ?", id); !d) {
          return status_of(d);
        }
      }
      if (auto d = db.execute("DELETE FROM connections WHERE src_paper_id = ?", id); !d) return status_of(d);
      if (auto d = db.execute("UPDATE connections SET dst_paper_id = NULL WHERE dst_paper_id = ?", id); !d) {
        return status_of(d);
      }
      if (auto d = detail::fts_delete_tx(db, id); !d) return d;
      if (auto d = db.execute("DELETE FROM papers WHERE id = ?", id); !d) return status_of(d);
      if (auto c = authors::cleanup_orphans_among_tx(db, candidates); !c) return status_of(c);
      return {};
    });
    if (!r) detail::fts_forget(db);
    return r;
  });
}

}  // namespace paperloom_core::db::papers
