/*
 * Holds the SQL script that lays out a library's index, and the steps that bring an opened
 * database up to date. The script runs first, so that the migrations find their tables, then the
 * pending migrations, and last the step that raises the stored version. On a database that is
 * already current, the script and the version step change nothing.
 */
#include "core/db/schema.h"

#include "core/db/migrations.h"
#include "core/db/sqlite.h"
#include "core/log.h"

namespace paperloom_core::db {

// Every CREATE has IF NOT EXISTS and the version row goes in with INSERT OR IGNORE, so a second
// run does nothing. For the same reason a column added to a table here never reaches a file that
// already has the table: it needs a migration as well. No table declares a foreign key, so the
// code that deletes a paper must clear its authors, tags and other rows itself. pl_prefix isn't
// built into FTS5 and has to be registered on a connection before it uses papers_fts.
const std::string_view SCHEMA_SQL = R"sql(
-- Paperloom library index.
-- Sidecars in the workspace remain canonical (metadata.yaml, tags.yaml, etc.).
-- This DB is a derived index; everything here is rebuildable from sidecars.
--
-- Indexes on columns that a migration adds are created by that migration: an
-- older file lacks the column when this script runs.

CREATE TABLE IF NOT EXISTS papers (
  id               TEXT PRIMARY KEY,
  folder_path      TEXT NOT NULL,
  pdf_path         TEXT,
  arxiv_id         TEXT,
  openreview_id    TEXT,
  doi              TEXT,
  title            TEXT,
  year             INTEGER,
  published        TEXT,
  primary_category TEXT,
  venue            TEXT,
  venue_id         TEXT,
  abstract         TEXT,
  imported_at      INTEGER,
  updated_at       INTEGER
);
CREATE INDEX IF NOT EXISTS idx_papers_arxiv_id ON papers(arxiv_id);
CREATE INDEX IF NOT EXISTS idx_papers_doi ON papers(doi);
CREATE INDEX IF NOT EXISTS idx_papers_year ON papers(year);
-- The list's order, newest import first: pages are read along it, never sorted.
CREATE INDEX IF NOT EXISTS idx_papers_list_order ON papers(COALESCE(imported_at, 0), id);

-- One row per author appearance; the person behind it is author_profiles.
CREATE TABLE IF NOT EXISTS authors (
  paper_id  TEXT NOT NULL,
  position  INTEGER NOT NULL,
  name      TEXT NOT NULL,
  author_id TEXT,
  source    TEXT NOT NULL DEFAULT 'arxiv',
  PRIMARY KEY (paper_id, position)
);
CREATE INDEX IF NOT EXISTS idx_authors_name ON authors(name);

CREATE TABLE IF NOT EXISTS author_profiles (
  id                TEXT PRIMARY KEY,
  display_name      TEXT NOT NULL,
  name_key          TEXT NOT NULL,
  identity_tier     TEXT NOT NULL,
  orcid             TEXT,
  openalex_id       TEXT,
  family_name       TEXT,
  given_names       TEXT,
  aliases_json      TEXT NOT NULL DEFAULT '[]',
  affiliations_json TEXT,
  homepage          TEXT,
  works_count       INTEGER,
  cited_by_count    INTEGER,
  last_known_year   INTEGER,
  openalex_json     TEXT,
  created_at        INTEGER,
  updated_at        INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS uniq_author_profiles_orcid ON author_profiles(orcid) WHERE orcid IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS uniq_author_profiles_openalex_id ON author_profiles(openalex_id) WHERE openalex_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_author_profiles_name_key ON author_profiles(name_key);
CREATE INDEX IF NOT EXISTS idx_author_profiles_display_name ON author_profiles(display_name);

CREATE TABLE IF NOT EXISTS tags (
  paper_id TEXT NOT NULL,
  tag      TEXT NOT NULL,
  PRIMARY KEY (paper_id, tag)
);
CREATE INDEX IF NOT EXISTS idx_tags_tag ON tags(tag);

CREATE TABLE IF NOT EXISTS links (
  paper_id TEXT NOT NULL,
  link     TEXT NOT NULL,
  PRIMARY KEY (paper_id, link)
);

CREATE TABLE IF NOT EXISTS categories (
  paper_id TEXT NOT NULL,
  category TEXT NOT NULL,
  PRIMARY KEY (paper_id, category)
);

-- Citations that resolve to a canonical id; dst_paper_id NULL = outside work.
CREATE TABLE IF NOT EXISTS connections (
  src_paper_id TEXT NOT NULL,
  dst_canon    TEXT NOT NULL,
  dst_paper_id TEXT,
  source       TEXT NOT NULL DEFAULT 'refs',
  dst_kind     TEXT NOT NULL,
  dst_label    TEXT,
  dst_year     INTEGER,
  PRIMARY KEY (src_paper_id, dst_canon, source)
);
CREATE INDEX IF NOT EXISTS idx_connections_dst_canon ON connections(dst_canon);
CREATE INDEX IF NOT EXISTS idx_connections_dst_paper_id ON connections(dst_paper_id);

CREATE TABLE IF NOT EXISTS fulltext (
  paper_id     TEXT PRIMARY KEY,
  text         TEXT,
  extracted_at INTEGER
);

-- Column order is fixed: the search ranking weights the columns by position.
-- The tokenizer stems as porter does and also indexes each word as it stands,
-- so that a prefix finds the words it begins (core/db/fts_tokenizer.h). The
-- search box asks its last word as a prefix on every key: a prefix of a length
-- without an index of its own merges the lists of every word it begins, twice
-- in a query of more words (once more to count the rows of that word), which
-- at four letters and tens of thousands of papers costs more than a keystroke.
-- The options are the migrations' kSearchTableOptions, word for word.
CREATE VIRTUAL TABLE IF NOT EXISTS papers_fts USING fts5(
  id UNINDEXED,
  title,
  abstract,
  fulltext,
  authors,
  tokenize = 'pl_prefix porter unicode61', prefix = '2 3 4'
);

CREATE TABLE IF NOT EXISTS schema_meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
INSERT OR IGNORE INTO schema_meta(key, value) VALUES ('version', '2');
)sql";

Status apply_schema_and_migrations(Db& db) {
  // No transaction is opened here, so script statements that ran before a failure can stay in the
  // file. That does no harm to a later open, which runs the script again from the start.
  if (auto r = db.exec(SCHEMA_SQL); !r) return r;
  auto applied = migrations::run_pending(db);
  if (!applied) return std::unexpected(std::move(applied.error()));
  if (!applied->empty()) {
    std::string ids = "[";
    // Written in the form of a JSON array: two ids a and b give ["a", "b"]. The ids go in without
    // escaping.
    for (std::size_t i = 0; i < applied->size(); ++i) ids += (i ? ", \"" : "\"") + (*applied)[i] + "\"";
    ids += "]";
    log::info("paperloom_core::db", "schema migrations applied", {{"applied", ids}});
  }
  // Only a stored 1 becomes 2; a new file has 2 from the script, and any other value is left
  // alone. It comes after the migrations, so a file whose migration failed keeps 1 and isn't
  // marked as current.
  return db.exec("UPDATE schema_meta SET value = '2' WHERE key = 'version' AND value = '1'");
}

}  // namespace paperloom_core::db
