/*
 * Turns paper folders into index rows and stores them through `db::papers`. Each write path goes
 * the same way: `parse_paper_folder` reads the files of a folder into a `PaperUpsert`, and only
 * then is the index opened and the row handed over. The single and grouped paths take an
 * `Expected` from the row before it is moved away, then compare it with what `stored_counts` reads
 * back and report through `committed`. The bulk path parses on several threads, writes one batch
 * and reads nothing back. Only `metadata.yaml` can make a named folder fail to parse; trouble in
 * the other files leaves their fields empty or at a fallback.
 */
#include "core/pipeline/reindex.h"

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/db/authors.h"
#include "core/db/fts_rows.h"
#include "core/db/index.h"
#include "core/db/sqlite.h"
#include "core/fetch/attachments.h"
#include "core/fetch/paper_folder.h"
#include "core/json/read.h"
#include "core/log.h"
#include "core/pipeline/autotag.h"
#include "core/pipeline/json_util.h"
#include "core/pipeline/uuid_id.h"
#include "core/pipeline/yaml_fields.h"
#include "core/references/identifiers.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/yaml/load.h"

namespace paperloom_core::pipeline::reindex {

namespace fs = std::filesystem;
namespace unicode = paperloom_core::text::unicode;
using Json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = "paperloom_core::pipeline::reindex";

// Answers false instead of throwing when the status can't be read, for example without permission
// on a parent folder. `status` follows symlinks, so a link whose target is gone counts as absent.
bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// Takes the digits before the first '-' as the year: "1999-12-31" gives 1999, and "2019" without a
// dash is read whole. One leading '+' is dropped. A non-digit ("March 2021") or an empty piece, as
// in "-5", gives no year.
std::optional<std::int32_t> year_of(const std::optional<std::string>& published) {
  if (!published) return std::nullopt;
  std::string_view s = *published;
  auto dash = s.find('-');
  std::string_view piece = s.substr(0, dash);
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked after each digit, so `v` is at most INT32_MAX before the next multiplication and the
    // 64-bit product can't overflow, however long the digit string is.
    if (v > INT32_MAX) return std::nullopt;
  }
  return static_cast<std::int32_t>(v);
}

// The list is taken whole or not at all: `["x", 5]` doesn't read as a vector of strings, so it
// gives no links rather than just "x". A missing or unreadable file gives the same empty list.
std::vector<std::string> links_of(const fs::path& folder) {
  fs::path file = folder / "links.json";
  if (!exists_quietly(file)) return {};
  auto text = json_util::read_file(file);
  if (!text) return {};
  auto r = json::read_text<std::vector<std::string>>(*text);
  if (!r) return {};
  return std::move(*r);
}

// Accepts two shapes: a map with a `tags` list, or a bare list at the top level. A document of
// another shape gives no tags and no log line; only a YAML error is logged.
std::vector<std::string> tags_of(const fs::path& folder) {
  fs::path file = folder / "tags.yaml";
  if (!exists_quietly(file)) return {};
  auto text = json_util::read_file(file);
  if (!text) return {};
  auto doc = yaml::load(*text, fetch::paper_folder::path_text(file));
  if (!doc) {
    log::warn(kTarget, "tags.yaml refused; the paper is indexed without its tags", {{"error", doc.error().display()}});
    return {};
  }
  if (doc->IsMap()) {
    YAML::Node tags = yaml_fields::member(*doc, "tags");
    if (tags.IsDefined() && tags.IsSequence()) return yaml_fields::texts(tags);
    return {};
  }
  if (doc->IsSequence()) return yaml_fields::texts(*doc);
  return {};
}

}  // namespace

// Judges the path twice, first by its text and then by where its links lead. With folder `/lib/p`,
// the path `sub/../../x.pdf` normalises to `/lib/x.pdf`, which is `../x.pdf` relative to the
// folder, so it is outside. The folder itself gives "." and counts as inside.
bool inside_folder(const fs::path& folder, const fs::path& path) {
  fs::path base = folder.lexically_normal();
  fs::path full = (path.is_absolute() ? path : folder / path).lexically_normal();
  fs::path rel = full.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return false;
  // A link inside the folder may still point elsewhere.
  std::error_code ec1, ec2;
  // `weakly_canonical` resolves the links of the part that exists and keeps the rest as text, so a
  // file that isn't there yet can still be judged. The base is resolved too, otherwise a library
  // reached through a link would make its own files look outside.
  fs::path real_base = fs::weakly_canonical(base, ec1);
  fs::path real_full = fs::weakly_canonical(full, ec2);
  if (ec1 || ec2) return true;
  fs::path real_rel = real_full.lexically_relative(real_base);
  return !real_rel.empty() && *real_rel.begin() != "..";
}

Result<db::papers::PaperUpsert> parse_paper_folder(const fs::path& folder_in) {
  fs::path folder = folder_in;
  // A trailing slash leaves the path without a filename: `/lib/p/` becomes `/lib/p`, so the id is
  // "p". `folder_path` below still keeps the path as the caller gave it.
  if (folder.has_filename() == false && folder.has_parent_path()) folder = folder.parent_path();
  fs::path name = folder.filename();
  if (name.empty() || name == "." || name == ".." || !folder.has_relative_path()) {
    return std::unexpected(Error::msg("no folder name"));
  }
  db::papers::PaperUpsert row;
  row.id = fetch::paper_folder::path_text(name);
  row.folder_path = fetch::paper_folder::path_text(folder_in);

  auto text = json_util::read_file(folder / "metadata.yaml");
  if (!text) return std::unexpected(Error::context("read metadata.yaml", Error::io(std::move(text.error())), false));
  if (!text::is_valid_utf8(*text)) {
    return std::unexpected(Error::context(
        "read metadata.yaml", Error::io(IoError::invalid_input("stream did not contain valid UTF-8")), false));
  }
  auto doc = yaml::load(*text, fetch::paper_folder::path_text(folder / "metadata.yaml"));
  if (!doc) return std::unexpected(Error::context("parse metadata.yaml", std::move(doc.error())));
  const YAML::Node& m = *doc;
  auto str = [&](std::string_view key) { return yaml_fields::text(yaml_fields::member(m, key)); };
  // An empty or non-map document isn't an error: the row goes on with the id from the folder name
  // and whatever the other files give.
  if (m.IsDefined() && m.IsMap()) {
    row.title = str("title");
    row.abstract = str("abstract");
    // The choice goes by whether the key is present, not by its value: `primary_category: null`
    // beside `primaryCategory: "cs.LG"` gives no category. `venue` and `journal_ref` below work
    // the same way.
    row.primary_category = yaml_fields::has(m, "primary_category") ? str("primary_category") : str("primaryCategory");
    row.categories = yaml_fields::texts(yaml_fields::member(m, "categories"));
    row.authors = yaml_fields::texts(yaml_fields::member(m, "authors"));
    // A present `arxiv_id` stops `id` from being tried, even when its value isn't text. An
    // unquoted `2101.00001` is a number to the string rule and leaves the field empty here.
    if (yaml_fields::has(m, "arxiv_id")) {
      row.arxiv_id = str("arxiv_id");
    } else if (auto own = str("id"); own && !is_uuid(*own) && references::identifiers::find_arxiv_id(*own)) {
      // `id` names the paper; it is its arXiv id only when it has that form (never a UUID).
      row.arxiv_id = std::move(own);
    }
    row.openreview_id = str("openreview_id");
    // A matched DOI paper has its journal as journal_ref (the backfill never
    // writes venue): the venue text is venue, else journal_ref, as its citation reads it.
    row.venue = yaml_fields::has(m, "venue") ? str("venue") : str("journal_ref");
    row.venue_id = str("venue_id");
    row.doi = str("doi");
    row.published = str("published");
  }
  // Last resort for the arXiv id: the folder's own name, searched only when the metadata gave
  // none.
  if (!row.arxiv_id) row.arxiv_id = references::identifiers::find_arxiv_id(row.id);
  row.year = year_of(row.published);
  // A date kept as typed ("March 2019") carries its year beside it.
  if (!row.year && m.IsDefined() && m.IsMap()) {
    // Written as a number ("year: 2019"), so read as the scalar it is.
    if (auto y = yaml_fields::member(m, "year"); y.IsDefined() && y.IsScalar()) row.year = year_of(std::optional<std::string>(y.Scalar()));
  }

  std::vector<fetch::attachments::Attachment> items;
  // Three outcomes are kept apart. A list that reads sets `added_at` from its items; one that
  // fails to read sets it to 0; no list at all leaves it unset. The last two take their items from
  // `synthesize_from_legacy`, while a list that reads but is empty stays empty.
  auto att = fetch::attachments::read(folder);
  if (att && *att) {
    // The time has to be taken before the next line moves the items out.
    row.added_at = fetch::attachments::earliest_added_at_ms((*att)->items);
    items = std::move((*att)->items);
  } else {
    if (!att) row.added_at = 0;
    items = fetch::attachments::synthesize_from_legacy(folder);
  }
  for (const auto& item : items) {
    // The first main item decides and the loop stops there, so a later item also marked main has
    // no effect. Its kind is recorded even when its path is then refused.
    if (!item.is_main) continue;
    row.main_attachment_kind = std::string(fetch::attachments::kind_name(item.kind));
    if (item.kind == fetch::attachments::AttachmentKind::Pdf && item.path) {
      // attachments.json travels through git; a path that leaves the folder is not followed.
      if (inside_folder(folder, *item.path) && !fs::path(*item.path).is_absolute()) {
        row.pdf_path = fetch::paper_folder::path_text(fs::path(row.folder_path) / *item.path);
      } else {
        log::warn(kTarget, "main attachment path leaves the paper folder; ignored",
                  {{"paper", row.id}, {"path", *item.path}});
      }
    }
    break;
  }

  row.tags = tags_of(folder);
  row.links = links_of(folder);
  if (exists_quietly(folder / "fulltext.txt")) {
    if (auto ft = json_util::read_file(folder / "fulltext.txt"); ft && text::is_valid_utf8(*ft)) row.fulltext = std::move(*ft);
  }
  // Blank names are left out of `author_inputs` but stay in `row.authors`, so the two lists can
  // differ in length: "A", "  " and "" give three authors and one input.
  for (const auto& a : row.authors) {
    if (unicode::trim(a).empty()) continue;
    db::authors::AuthorInput in;
    in.name = a;
    row.author_inputs.push_back(std::move(in));
  }
  if (exists_quietly(folder / "openalex.json")) {
    if (auto oa = json_util::read_file(folder / "openalex.json")) {
      if (auto v = json::parse_value(*oa, json::ParseOptions{json::Duplicates::LastWins})) {
        // The work may sit under a `work` key or be the whole document; both shapes end up in
        // `work`.
        Json work = (v->is_object() && v->contains("work")) ? (*v)["work"] : *v;
        auto inputs = db::authors::inputs_from_openalex_work(work);
        if (work.is_object()) {
          if (auto it = work.find("authorships"); it != work.end() && it->is_array()) {
            row.openalex_authorships.assign(it->begin(), it->end());
          }
        }
        // With no inputs from the work, the authors from the metadata stay as they are. Text that
        // isn't JSON never gets this far and has the same effect.
        if (!inputs.empty()) row.author_inputs = db::authors::merge_openalex_into_arxiv(row.author_inputs, inputs);
      }
    }
  }
  return row;
}

namespace {

// What a paper's record held before it was written, to check the stored rows against.
struct Expected {
  std::string id;
  std::optional<std::string> title;
  std::uint64_t authors = 0, tags = 0, categories = 0, links = 0, fulltext = 0;
};

// Must run before the row is moved into an upsert. Full text is counted in characters, not bytes,
// because SQLite's LENGTH counts characters in text: "héy" is four bytes but 3 on both sides.
Expected expected_of(const db::papers::PaperUpsert& row) {
  return Expected{row.id,
                  row.title,
                  row.authors.size(),
                  row.tags.size(),
                  row.categories.size(),
                  row.links.size(),
                  row.fulltext ? unicode::char_count(*row.fulltext) : 0};
}

Result<ReindexOutcome> stored_counts(db::Db& d, const std::string& id) {
  ReindexOutcome o;
  // A table name can't be a bound parameter in SQL, so it is joined in from these fixed literals;
  // the id is bound.
  for (auto [table, slot] : {std::pair{"authors", &o.authors}, std::pair{"tags", &o.tags},
                             std::pair{"categories", &o.categories}, std::pair{"links", &o.links}}) {
    auto n = d.query_value<std::int64_t>(std::string("SELECT COUNT(*) FROM ") + table + " WHERE paper_id = ?", id);
    if (!n) return std::unexpected(std::move(n.error()));
    *slot = static_cast<std::uint64_t>(n->value_or(0));
  }
  // Without a row in `fulltext` the count stays 0, the same number `expected_of` gives for a paper
  // without text.
  if (auto n = d.query_value<std::int64_t>("SELECT COALESCE(LENGTH(text), 0) FROM fulltext WHERE paper_id = ?", id);
      n && *n) {
    o.fulltext_chars = static_cast<std::uint64_t>(**n);
  }
  // Found through the connection's map of search rows: the table's id column
  // has no index, and reading the whole table per paper made a re-index of the
  // whole library quadratic.
  if (auto has = db::papers::detail::fts_has_row(d, id)) o.fts_indexed = *has;
  return o;
}

// The outcome of a committed write, logged as it is given.
ReindexOutcome committed(const Expected& pre, const ReindexOutcome& counts) {
  ReindexOutcome out = counts;
  out.paper_id = pre.id;
  out.title = pre.title;
  auto s = [](std::uint64_t v) { return std::to_string(v); };
  // A difference is only logged, since the write has already committed, and the outcome carries
  // the stored counts. Two equal tags "x" count 2 before the write and 1 after it.
  if (pre.authors != out.authors || pre.tags != out.tags || pre.categories != out.categories ||
      pre.links != out.links || pre.fulltext != out.fulltext_chars) {
    log::warn(kTarget, "reindex_paper: persisted counts disagree with pre-write counts",
              {{"paper_id", out.paper_id},
               {"pre_authors", s(pre.authors)},
               {"authors", s(out.authors)},
               {"pre_tags", s(pre.tags)},
               {"tags", s(out.tags)},
               {"pre_categories", s(pre.categories)},
               {"categories", s(out.categories)},
               {"pre_links", s(pre.links)},
               {"links", s(out.links)},
               {"pre_fulltext", s(pre.fulltext)},
               {"fulltext_chars", s(out.fulltext_chars)}});
  }
  log::info(kTarget, "reindex_paper: SQLite write committed",
            {{"paper_id", out.paper_id},
             {"title", out.title.value_or("")},
             {"authors", s(out.authors)},
             {"tags", s(out.tags)},
             {"categories", s(out.categories)},
             {"links", s(out.links)},
             {"fulltext_chars", s(out.fulltext_chars)},
             {"fts_indexed", out.fts_indexed ? "true" : "false"}});
  return out;
}

}  // namespace

Result<ReindexOutcome> reindex_folder(const fs::path& root, const fs::path& folder) {
  if (!exists_quietly(folder)) return std::unexpected(Error::msg("paper folder not found: " + folder.string()));
  auto row = parse_paper_folder(folder);
  if (!row) return std::unexpected(std::move(row.error()));
  Expected pre = expected_of(*row);
  auto conn = db::open(root);
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (auto st = db::papers::upsert(*conn, std::move(*row)); !st) return std::unexpected(std::move(st.error()));
  auto counts = conn->call([&](db::Db& d) { return stored_counts(d, pre.id); });
  if (!counts) return std::unexpected(std::move(counts.error()));
  return committed(pre, *counts);
}

// `rows`, `pre` and `where` grow together, one entry per parsed folder, and `where[k]` is that
// paper's place in `folders`. If the second of three folders is missing, `where` is {0, 2} and the
// result of row 1 goes to `out[2]`.
Result<std::vector<Result<ReindexOutcome>>> reindex_group(const fs::path& root, const std::vector<fs::path>& folders) {
  std::vector<Result<ReindexOutcome>> out(folders.size(), std::unexpected(Error::msg("not written")));
  std::vector<db::papers::PaperUpsert> rows;
  std::vector<Expected> pre;
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (!exists_quietly(folders[i])) {
      out[i] = std::unexpected(Error::msg("paper folder not found: " + folders[i].string()));
      continue;
    }
    auto row = parse_paper_folder(folders[i]);
    if (!row) {
      out[i] = std::unexpected(std::move(row.error()));
      continue;
    }
    pre.push_back(expected_of(*row));
    rows.push_back(std::move(*row));
    where.push_back(i);
  }
  // With nothing to write the index isn't opened, and each folder's own error is returned.
  if (rows.empty()) return out;
  auto conn = db::open(root);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto written = db::papers::upsert_many(*conn, std::move(rows));
  if (!written) return std::unexpected(std::move(written.error()));
  auto counts = conn->call([&](db::Db& d) -> Result<std::vector<Result<ReindexOutcome>>> {
    std::vector<Result<ReindexOutcome>> c;
    c.reserve(pre.size());
    for (std::size_t k = 0; k < pre.size(); ++k) {
      if ((*written)[k]) {
        c.push_back(stored_counts(d, pre[k].id));
      } else {
        // A placeholder keeps `c[k]` in step with `pre[k]`; the real error is taken from `written`
        // in the loop below.
        c.push_back(std::unexpected(Error::msg("not written")));
      }
    }
    return c;
  });
  for (std::size_t k = 0; k < pre.size(); ++k) {
    if (!(*written)[k]) {
      out[where[k]] = std::unexpected(std::move((*written)[k].error()));
    } else if (!counts) {
      // Written and committed; only the read-back failed, as it would for one paper.
      out[where[k]] = std::unexpected(counts.error());
    } else if (!(*counts)[k]) {
      out[where[k]] = std::unexpected(std::move((*counts)[k].error()));
    } else {
      out[where[k]] = committed(pre[k], *(*counts)[k]);
    }
  }
  return out;
}

// Workers draw indexes from `next`, and `fetch_add` gives each index to one thread only. Each slot
// of `rows` and `errors` therefore has a single writer and needs no lock. Neither vector may be
// resized while the workers run.
Result<BulkReindex> reindex_folders(const fs::path& root, const std::vector<fs::path>& folders, unsigned threads) {
  std::vector<std::optional<db::papers::PaperUpsert>> rows(folders.size());
  std::vector<std::string> errors(folders.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next.fetch_add(1); i < folders.size(); i = next.fetch_add(1)) {
      auto r = parse_paper_folder(folders[i]);
      if (r) {
        rows[i] = std::move(*r);
      } else {
        errors[i] = r.error().display();
      }
    }
  };
  std::vector<std::thread> pool;
  // A `threads` of 0 still starts one worker; without it no folder would be read.
  for (unsigned t = 0; t < std::max(1u, threads); ++t) pool.emplace_back(work);
  // The joins must come before the slots are read: they make the workers' writes visible here and
  // end the use of the locals that `work` captures by reference.
  for (auto& t : pool) t.join();

  BulkReindex out;
  std::vector<db::papers::PaperUpsert> batch;
  std::vector<std::size_t> where;
  batch.reserve(folders.size());
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (rows[i]) {
      batch.push_back(std::move(*rows[i]));
      where.push_back(i);
    } else {
      out.failed.emplace_back(folders[i].string(), errors[i]);
    }
  }
  auto conn = db::open(root);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto results = db::papers::upsert_many(*conn, std::move(batch));
  if (!results) return std::unexpected(std::move(results.error()));
  for (std::size_t k = 0; k < results->size(); ++k) {
    if ((*results)[k]) {
      ++out.indexed;
    } else {
      // `k` counts rows of the batch, so `where` leads back to the folder. Parse failures were
      // added first, so `failed` is not in folder order overall.
      out.failed.emplace_back(folders[where[k]].string(), (*results)[k].error().display());
    }
  }
  return out;
}

Result<ReindexOutcome> reindex_paper_inner(const fs::path& root, std::string_view paper) {
  return reindex_folder(root, root / fs::path(std::string(paper)));
}

}  // namespace paperloom_core::pipeline::reindex
