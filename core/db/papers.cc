/*
 * Reads papers out of the library index as pages of rows, pages of JSON text, single papers and
 * light lists, and stores arrival dates. Both page readers get their bound statement from
 * list_statement, so order, paging and filters agree between them; they differ in the columns they
 * ask for. The JSON reader writes its text directly from the statement's columns and, when a value
 * does not fit, starts the page over through the typed rows. Column positions tie the SQL text to
 * the code that reads it, so a column list and its reader have to change together. Paging and
 * single-paper reads go through the connection's read, the remaining functions through its call.
 */
#include "core/db/papers.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <unordered_map>

#include "core/db/index.h"
#include "core/db/papers_json.h"
#include "core/db/rows.h"
#include "core/db/sqlite.h"
#include "core/json/output.h"
#include "core/text/utf8.h"

namespace paperloom_core::db::papers {

Json to_json(const PaperRow& r) { return json::write(r); }
Json to_json(const PaperFull& r) { return json::write(r); }
Json to_json(const PaperHit& r) { return json::write(r); }
Json to_json(const DeletePreview& p) { return json::write(p); }

Result<PaperFilter> read_filter(const Json& value) { return json::read_or_error<PaperFilter>(value); }

namespace {

// Values of one column of every row; unreadable rows are skipped and a failing
// step ends the list with what was read.
Result<std::vector<std::string>> lenient_texts(Db& db, std::string_view sql, std::string_view id) {
  auto st = db.query(sql, id);
  // Only a statement that cannot be set up is an error here; trouble after that point shortens the
  // list.
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row || !*row) break;
    if (auto v = st->text(0)) out.push_back(std::move(*v));
  }
  return out;
}

// Positions follow kRowColumns, not the member order of PaperRow: published is column 12 here
// though it stands after year in the struct. The first failed get stays in `ok` and the later ones
// are skipped, so that error is what the caller sees. Authors and tags are left empty for list to
// fill.
Status read_row(Stmt& s, PaperRow& r) {
  Status ok = s.get(0, r.id);
  if (ok) ok = s.get(1, r.folder_path);
  if (ok) ok = s.get(2, r.pdf_path);
  if (ok) ok = s.get(3, r.arxiv_id);
  if (ok) ok = s.get(4, r.openreview_id);
  if (ok) ok = s.get(5, r.doi);
  if (ok) ok = s.get(6, r.title);
  if (ok) ok = s.get(7, r.year);
  if (ok) ok = s.get(8, r.primary_category);
  if (ok) ok = s.get(9, r.venue);
  if (ok) ok = s.get(10, r.venue_id);
  if (ok) ok = s.get(11, r.main_attachment_kind);
  if (ok) ok = s.get(12, r.published);
  if (ok) ok = s.get(13, r.added_at);
  return ok;
}

}  // namespace

namespace {

// The list's statement over `columns`, bound: keyset paging after `after_id` (its
// sort key looked up first), else the page by offset; filtered by tag, author, year.
Result<Stmt> list_statement(Db& db, std::string_view columns, const PaperFilter& filter, std::uint32_t page,
                            std::uint32_t page_size, const std::optional<std::string>& after_id) {
  // A size of 0 becomes 1 and 1000 becomes 500. Pages count from zero, so page 2 of size 50 starts
  // at offset 100; the multiplication is done in 64 bits, where the largest page number times 500
  // still fits.
  const std::int64_t limit = std::clamp<std::int64_t>(page_size, 1, 500);
  const std::int64_t offset = after_id ? 0 : static_cast<std::int64_t>(page) * limit;
  std::optional<std::int64_t> after_key;
  if (after_id) {
    // The key must be the same expression as in the ORDER BY below, with a missing import time
    // counted as 0, or paging would resume at the wrong place. An empty result means the paper has
    // no row any more, which is reported as kListMoved rather than as an empty page.
    auto key = db.query_value<std::int64_t>("SELECT COALESCE(imported_at, 0) FROM papers WHERE id = ?", *after_id);
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) return std::unexpected(Error::msg(std::string(kListMoved)));
    after_key = **key;
  }
  std::vector<std::string> conditions;
  // Spelled out rather than as a row value, which SQLite reads as a filter
  // on a scan from the top: this form seeks the list's index to the key.
  if (after_key) {
    // With rows (20, b), (20, a), (10, z) and a page continuing after (20, b), the first
    // comparison admits all three, and the bracketed part then drops (20, b) itself while keeping
    // (20, a) by its id and (10, z) by its key.
    conditions.emplace_back("COALESCE(p.imported_at, 0) <= ? AND (COALESCE(p.imported_at, 0) < ? OR p.id < ?)");
  }
  // The filters test membership with IN instead of joining, so a paper is listed once even if
  // several tag or author rows match. Their order here fixes the order of the binds below.
  if (filter.tag) conditions.emplace_back("p.id IN (SELECT paper_id FROM tags WHERE tag = ?)");
  if (filter.author) conditions.emplace_back("p.id IN (SELECT paper_id FROM authors WHERE name = ?)");
  if (filter.year) conditions.emplace_back("p.year = ?");
  std::string where;
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    where += i ? " AND " : " WHERE ";
    where += conditions[i];
  }
  std::string sql = "SELECT ";
  sql += columns;
  // The id settles the order among papers with equal import times; the keyset condition relies on
  // the same tie-break.
  sql += " FROM papers p" + where + " ORDER BY COALESCE(p.imported_at, 0) DESC, p.id DESC LIMIT ? OFFSET ?";
  // Filter values are bound and never become part of the text, so for one column list the text
  // varies only with which of the four conditions are present.
  auto st = db.cached(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  int i = 0;
  Status b;
  // Binds run in the order the question marks appear. The key is bound twice because its condition
  // compares it twice. Continuing after a paper with a year filter gives: 1 and 2 the key, 3 the
  // id, 4 the year, 5 the limit, 6 the offset. A default Status counts as success, so skipped
  // binds do not stop the chain.
  if (after_key) b = st->bind(++i, *after_key);
  if (b && after_key) b = st->bind(++i, *after_key);
  if (b && after_key) b = st->bind(++i, *after_id);
  if (b && filter.tag) b = st->bind(++i, *filter.tag);
  if (b && filter.author) b = st->bind(++i, *filter.author);
  if (b && filter.year) b = st->bind(++i, *filter.year);
  if (b) b = st->bind(++i, limit);
  if (b) b = st->bind(++i, offset);
  if (!b) return std::unexpected(std::move(b.error()));
  return st;
}

// The last column, the paper's arrival: a paper without an attachment list (one
// known by its DOI only) has no synced arrival date, and the time it first
// entered the index stands in for it. kTextColumns ends the same way.
constexpr std::string_view kRowColumns =
    "p.id, p.folder_path, p.pdf_path, p.arxiv_id, p.openreview_id, p.doi, p.title, p.year, "
    "p.primary_category, p.venue, p.venue_id, p.main_attachment_kind, p.published, COALESCE(p.added_at, p.imported_at)";

}  // namespace

// Works in two stages: the page's rows first, then the authors and the tags of all those papers
// with one statement each, rather than two lookups per paper.
Result<std::vector<PaperRow>> list(const IndexConnection& conn, PaperFilter filter, std::uint32_t page,
                                   std::uint32_t page_size, std::optional<std::string> after_id) {
  return conn.read([filter = std::move(filter), page, page_size,
                    after_id = std::move(after_id)](Db& db) -> Result<std::vector<PaperRow>> {
    auto st = list_statement(db, kRowColumns, filter, page, page_size, after_id);
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<PaperRow> rows;
    PL_TRY(each_row(*st, [&](Stmt& s) -> Status {
      PaperRow r;
      PL_TRY(read_row(s, r));
      rows.push_back(std::move(r));
      return {};
    }));
    if (rows.empty()) return rows;

    // Maps a paper id to its position in `rows`, so the author and tag rows can be handed to their
    // paper in whatever order papers come back.
    std::unordered_map<std::string, std::size_t> at;
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
      at.emplace(rows[k].id, k);
      ids.push_back(rows[k].id);
    }
    // One placeholder per id, at most 500 because list_statement clamps the page size.
    const std::string ph = placeholders(ids.size());
    // Expects a query giving (paper id, text) with the page's ids as its only parameters;
    // `authors` picks the list that receives the text. An unreadable value fails the whole page
    // here, whereas get skips it.
    auto fill = [&](const std::string& q, bool authors) -> Status {
      auto s = db.cached(q);
      if (!s) return std::unexpected(std::move(s.error()));
      if (auto bb = s->bind_texts(ids); !bb) return bb;
      return each_row(*s, [&](Stmt& row) -> Status {
        std::string pid, v;
        PL_TRY(row.get(0, pid));
        PL_TRY(row.get(1, v));
        if (auto it = at.find(pid); it != at.end()) {
          (authors ? rows[it->second].authors : rows[it->second].tags).push_back(std::move(v));
        }
        return {};
      });
    };
    // Sorting by position matters because names are appended as they arrive. Tags have no such
    // order and come as SQLite returns them.
    if (auto r = fill("SELECT paper_id, name FROM authors WHERE paper_id IN (" + ph + ") ORDER BY paper_id, position",
                      true);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = fill("SELECT paper_id, tag FROM tags WHERE paper_id IN (" + ph + ")", false); !r) {
      return std::unexpected(std::move(r.error()));
    }
    return rows;
  });
}

namespace {

bool valid_utf8(const unsigned char* p, std::size_t n) {
  return text::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Appends a JSON string; false for text that is not UTF-8, which the general
// path writes with its replacement characters instead.
bool put_string(std::string& out, const unsigned char* p, std::size_t n) {
  // Checked before anything is appended, so a refusal leaves `out` as it was.
  if (!valid_utf8(p, n)) return false;
  out += '"';
  // `run` marks the first byte not yet copied; plain stretches are appended in one go when an
  // escape or the end is reached. For a"b the quote at index 1 flushes a, moves `run` to 2 and
  // writes the escape, and the append after the loop adds b.
  std::size_t run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    // Bytes from 0x80 up pass unescaped, which keeps multi-byte characters whole; this needs `c`
    // to be unsigned.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(reinterpret_cast<const char*>(p) + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default: {
        static constexpr char hex[] = "0123456789abcdef";
        const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
        out.append(u, sizeof u);
      }
    }
  }
  out.append(reinterpret_cast<const char*>(p) + run, n - run);
  out += '"';
  return true;
}

// One column as the general path writes it: a string, or null when absent.
// False for a value of another type (the general path then reports it).
bool put_text_column(std::string& out, sqlite3_stmt* st, int col, bool required) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_NULL:
      // A required column has no null form in PaperRow, so the general path must deal with it.
      if (required) return false;
      out += "null";
      return true;
    case SQLITE_TEXT: {
      // The text is fetched before its byte count, so that the count belongs to the UTF-8 form
      // just returned. The pointer belongs to SQLite and lasts only until the statement moves on,
      // hence the immediate copy.
      const auto* t = sqlite3_column_text(st, col);
      return put_string(out, t, static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
    }
    default:
      return false;
  }
}

// The bounds are those of the PaperRow member the column would be read into. A year of 3000000000
// does not fit 32 bits, so it returns false instead of being written.
bool put_int_column(std::string& out, sqlite3_stmt* st, int col, std::int64_t lo, std::int64_t hi) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_NULL:
      out += "null";
      return true;
    case SQLITE_INTEGER: {
      const std::int64_t v = sqlite3_column_int64(st, col);
      if (v < lo || v > hi) return false;
      // The longest 64-bit value, sign included, takes 20 characters, so the buffer cannot run
      // short.
      char buf[24];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
      out.append(buf, end);
      return true;
    }
    default:
      return false;
  }
}

// A list column already written by SQLite's json_group_array, spliced as it is.
bool put_array_column(std::string& out, sqlite3_stmt* st, int col) {
  if (sqlite3_column_type(st, col) != SQLITE_TEXT) return false;
  const auto* t = sqlite3_column_text(st, col);
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, col));
  // The shortest array is the two characters [], which is also what a paper without authors or
  // tags yields. UTF-8 is checked here because the bytes are copied without passing through
  // put_string.
  if (n < 2 || t[0] != '[' || !valid_utf8(t, n)) return false;
  // An array holding null: a name or tag the general path would refuse.
  if (std::string_view(reinterpret_cast<const char*>(t), n).find("null") != std::string_view::npos) {
    // Rare enough (a name containing "null") that the general path decides.
    return false;
  }
  out.append(reinterpret_cast<const char*>(t), n);
  return true;
}

// Must stay in step with `keys` and the column numbers in list_json: year is 7, authors 12, tags
// 13, the arrival 15. The order differs from kRowColumns, so read_row cannot read these rows.
// Names are sorted in an inner select so that the array is built in author order.
constexpr std::string_view kTextColumns =
    "p.id, p.folder_path, p.pdf_path, p.arxiv_id, p.openreview_id, p.doi, p.title, p.year, p.published, "
    "p.primary_category, p.venue, p.venue_id, "
    "(SELECT json_group_array(name) FROM (SELECT name FROM authors a WHERE a.paper_id = p.id ORDER BY position)), "
    "(SELECT json_group_array(tag) FROM tags t WHERE t.paper_id = p.id), p.main_attachment_kind, COALESCE(p.added_at, p.imported_at)";

}  // namespace

// The read has three outcomes: an error, which is returned; a finished text; or an empty optional,
// meaning a value was refused and the page has to be made by list.
Result<std::string> list_json(const IndexConnection& conn, PaperFilter filter, std::uint32_t page,
                              std::uint32_t page_size, std::optional<std::string> after_id) {
  // The filter and the id are captured by reference, not moved in, because the fallback below
  // still needs them.
  auto text = conn.read([&filter, page, page_size, &after_id](Db& db) -> Result<std::optional<std::string>> {
    auto st = list_statement(db, kTextColumns, filter, page, page_size, after_id);
    if (!st) return std::unexpected(std::move(st.error()));
    sqlite3_stmt* raw = st->raw();
    std::string out = "[";
    // Only a starting capacity, 256000 bytes for a full page of 500. The size is clamped again
    // because `page_size` is still the caller's raw number here.
    out.reserve(512u * std::clamp<std::uint32_t>(page_size, 1, 500));
    // The members of a row, in the order the row record writes them.
    static constexpr std::string_view keys[] = {
        "{\"id\":",     ",\"folderPath\":",      ",\"pdfPath\":", ",\"arxivId\":", ",\"openreviewId\":",
        ",\"doi\":",    ",\"title\":",           ",\"year\":",    ",\"published\":", ",\"primaryCategory\":",
        ",\"venue\":",  ",\"venueId\":",         ",\"authors\":", ",\"tags\":",      ",\"mainAttachmentKind\":",
        ",\"addedAt\":"};
    bool first = true;
    for (;;) {
      auto row = st->step();
      // A failing step is an error, not the end of the page; a shortened array would look
      // complete.
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) break;
      if (!first) out += ',';
      first = false;
      bool ok = true;
      // Column numbers pair with `keys`, whose first entry also opens the object. Year is held to
      // 32 bits, and only columns 0 and 1, the id and the folder, are required.
      for (int c = 0; c < 16 && ok; ++c) {
        out += keys[c];
        if (c == 7) ok = put_int_column(out, raw, c, INT32_MIN, INT32_MAX);
        else if (c == 12 || c == 13) ok = put_array_column(out, raw, c);
        else if (c == 15) ok = put_int_column(out, raw, c, INT64_MIN, INT64_MAX);
        else ok = put_text_column(out, raw, c, c <= 1);
      }
      // One refused value discards the text of the whole page, including rows already written, so
      // the two writers are never mixed within a page.
      if (!ok) return std::optional<std::string>{};  // the general path decides
      out += '}';
    }
    out += ']';
    return std::optional<std::string>{std::move(out)};
  });
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text) return std::move(**text);
  // A separate read with the same arguments, which can now be moved since nothing uses them
  // afterwards.
  auto rows = list(conn, std::move(filter), page, page_size, std::move(after_id));
  if (!rows) return std::unexpected(std::move(rows.error()));
  Json arr = Json::array();
  for (const auto& r : *rows) arr.push_back(to_json(r));
  return json::dump_compact(arr);
}

// An unknown id is not an error: it gives an empty optional. The paper's own columns are read
// strictly, while its four lists are read leniently, so one bad tag or link does not hide the
// paper.
Result<std::optional<PaperFull>> get(const IndexConnection& conn, std::string id) {
  return conn.read([id = std::move(id)](Db& db) -> Result<std::optional<PaperFull>> {
    auto st = db.query(
        "SELECT id, folder_path, pdf_path, arxiv_id, openreview_id, doi, title, year, venue, venue_id, abstract "
        "FROM papers WHERE id = ?",
        id);
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::optional<PaperFull>{};
    PaperFull p;
    Status ok = st->get(0, p.id);
    if (ok) ok = st->get(1, p.folder_path);
    if (ok) ok = st->get(2, p.pdf_path);
    if (ok) ok = st->get(3, p.arxiv_id);
    if (ok) ok = st->get(4, p.openreview_id);
    if (ok) ok = st->get(5, p.doi);
    if (ok) ok = st->get(6, p.title);
    if (ok) ok = st->get(7, p.year);
    if (ok) ok = st->get(8, p.venue);
    if (ok) ok = st->get(9, p.venue_id);
    if (ok) ok = st->get(10, p.abstract_);
    if (!ok) return std::unexpected(std::move(ok.error()));
    st = Result<Stmt>{};  // hand the statement back before the next ones
    // Only authors have a stored order; tags, categories and links come as SQLite returns them.
    auto authors = lenient_texts(db, "SELECT name FROM authors WHERE paper_id = ? ORDER BY position", id);
    if (!authors) return std::unexpected(std::move(authors.error()));
    auto tags = lenient_texts(db, "SELECT tag FROM tags WHERE paper_id = ?", id);
    if (!tags) return std::unexpected(std::move(tags.error()));
    auto cats = lenient_texts(db, "SELECT category FROM categories WHERE paper_id = ?", id);
    if (!cats) return std::unexpected(std::move(cats.error()));
    auto links = lenient_texts(db, "SELECT link FROM links WHERE paper_id = ?", id);
    if (!links) return std::unexpected(std::move(links.error()));
    p.authors = std::move(*authors);
    p.tags = std::move(*tags);
    p.categories = std::move(*cats);
    p.links = std::move(*links);
    return std::optional<PaperFull>(std::move(p));
  });
}

Result<std::vector<std::pair<std::string, std::string>>> list_id_title(const IndexConnection& conn) {
  return conn.call([](Db& db) -> Result<std::vector<std::pair<std::string, std::string>>> {
    auto st = db.prepare("SELECT id, title FROM papers WHERE title IS NOT NULL AND title != ''");
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<std::pair<std::string, std::string>> out;
    PL_TRY(each_row(*st, [&](Stmt& row) -> Status {
      // The pair is created inside the vector and filled through references, which hold only until
      // the next row is added. If a read fails, the whole vector is dropped, so no half-filled
      // pair gets out.
      auto& [id, title] = out.emplace_back();
      PL_TRY(row.get(0, id));
      return row.get(1, title);
    }));
    return out;
  });
}

// Covers all papers, also those without title, DOI or arXiv id, whose keys are optional. A row
// that cannot be read fails the whole call, so a caller never matches against a partial list.
Result<std::vector<MatchKeys>> list_match_keys(const IndexConnection& conn) {
  return conn.call([](Db& db) -> Result<std::vector<MatchKeys>> {
    auto st = db.prepare("SELECT id, folder_path, title, doi, arxiv_id FROM papers");
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<MatchKeys> out;
    PL_TRY(each_row(*st, [&](Stmt& row) -> Status {
      MatchKeys k;
      Status ok = row.get(0, k.id);
      if (ok) ok = row.get(1, k.folder_path);
      if (ok) ok = row.get(2, k.title);
      if (ok) ok = row.get(3, k.doi);
      if (ok) ok = row.get(4, k.arxiv_id);
      if (!ok) return ok;
      out.push_back(std::move(k));
      return {};
    }));
    return out;
  });
}

Result<std::vector<std::string>> ids_missing_added_at(const IndexConnection& conn) {
  return conn.call([](Db& db) -> Result<std::vector<std::string>> {
    // Tests the stored column itself. The list pages show the import time in place of a missing
    // arrival, so a paper can display a date there and still be returned here.
    auto st = db.prepare("SELECT id FROM papers WHERE added_at IS NULL");
    if (!st) return std::unexpected(std::move(st.error()));
    return st->column<std::string>();
  });
}

Status set_added_at(const IndexConnection& conn, std::vector<std::pair<std::string, std::int64_t>> values) {
  return conn.call([values = std::move(values)](Db& db) -> Status {
    return transaction(db, [&]() -> Status {
      // Pairs are applied in order, so a repeated id ends with its last value. The first failing
      // update stops the loop and its error is returned.
      for (const auto& [id, ms] : values) {
        // The numbered parameters let the arguments go in as (id, ms) although the time comes
        // first in the statement. An id without a row changes nothing and is not an error.
        if (auto r = db.execute("UPDATE papers SET added_at = ?2 WHERE id = ?1", id, ms); !r) {
          return std::unexpected(std::move(r.error()));
        }
      }
      return {};
    });
  });
}

}  // namespace paperloom_core::db::papers
