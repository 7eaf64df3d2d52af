/*
 * Builds, keys, merges and stores the list of works a paper cites. References from the HTML page,
 * bibliography entries and OpenAlex works are all turned into one record type, which the writer
 * and the reader map to the same JSON keys. Bibliography merging pairs records through an index
 * and overwrites fields, while OpenAlex merging compares canonical keys and only appends. The
 * OpenAlex merge reads the existing file first and writes it back only if the list grew.
 */
#include "core/pipeline/references.h"

#include <nlohmann/json.hpp>
#include <set>

#include "core/db/connections.h"
#include "core/json/read.h"
#include "core/log.h"
#include "core/pipeline/arxiv_html.h"
#include "core/pipeline/atomic.h"
#include "core/pipeline/bib.h"
#include "core/pipeline/json_util.h"

namespace paperloom_core::pipeline {
namespace {
// What the reader takes from the file. It has no version member, so a file with another version
// number is read the same way.
struct RefsFileRecord {
  std::vector<RichReference> references;
};
}  // namespace
}  // namespace paperloom_core::pipeline

namespace paperloom_core::json {
// Maps JSON keys to members for reading. The keys must stay equal to those ref_json writes, or a
// field would be lost when the file is read and written back. The two members that are not
// std::optional use opt_field: they may be missing, but not null. The others accept null as
// absent.
template <>
struct Record<pipeline::RichReference> {
  using T = pipeline::RichReference;
  static constexpr std::string_view name = "RichReference";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(
      opt_field("raw", &T::raw), field("arxivId", &T::arxiv_id), field("doi", &T::doi), field("title", &T::title),
      field("year", &T::year), opt_field("authors", &T::authors), field("citeKey", &T::cite_key),
      field("entryType", &T::entry_type), field("journal", &T::journal), field("booktitle", &T::booktitle),
      field("publisher", &T::publisher), field("pages", &T::pages), field("volume", &T::volume),
      field("number", &T::number), field("url", &T::url), field("source", &T::source));
};
template <>
struct Record<pipeline::RefsFileRecord> {
  using T = pipeline::RefsFileRecord;
  static constexpr std::string_view name = "RefsFile";
  static constexpr bool sequence_form = false;
  static constexpr auto fields = std::make_tuple(opt_field("references", &T::references));
};
}  // namespace paperloom_core::json

namespace paperloom_core::pipeline {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "paperloom_core::pipeline";

void put(Json& o, const char* key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}

// The order of these statements is the order of the keys in the file, because ordered_json keeps
// insertion order. `raw` is written even when empty, and an optional that holds an empty string is
// written as "" rather than left out.
Json ref_json(const RichReference& r) {
  Json o = Json::object();
  o["raw"] = r.raw;
  put(o, "arxivId", r.arxiv_id);
  put(o, "doi", r.doi);
  put(o, "title", r.title);
  if (r.year) o["year"] = *r.year;
  if (!r.authors.empty()) o["authors"] = r.authors;
  put(o, "citeKey", r.cite_key);
  put(o, "entryType", r.entry_type);
  put(o, "journal", r.journal);
  put(o, "booktitle", r.booktitle);
  put(o, "publisher", r.publisher);
  put(o, "pages", r.pages);
  put(o, "volume", r.volume);
  put(o, "number", r.number);
  put(o, "url", r.url);
  put(o, "source", r.source);
  return o;
}

// Gives nothing for a non-object, a missing key and a value of another type alike, so callers can
// probe OpenAlex data without checking its shape first.
std::optional<std::string> string_at(const Json& o, const char* key) {
  if (!o.is_object()) return std::nullopt;
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string strip_resolver(std::string doi) {
  for (std::string_view prefix : {"https://doi.org/", "http://doi.org/"}) {
    while (doi.starts_with(prefix)) doi.erase(0, prefix.size());
  }
  return doi;
}

}  // namespace

std::string serialize_refs_file(const std::vector<RichReference>& references) {
  Json file = Json::object();
  file["version"] = 2;
  Json list = Json::array();
  for (const auto& r : references) list.push_back(ref_json(r));
  file["references"] = std::move(list);
  return json_util::pretty(file);
}

Result<std::vector<RichReference>> parse_refs_file(std::string_view text) {
  // FieldsRefused makes a repeated key fail the read instead of silently dropping one of the two
  // values.
  auto r = json::read_text_or_error<RefsFileRecord>(text, json::ParseOptions{json::Duplicates::FieldsRefused});
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->references);
}

// Fills only what the HTML page can supply; cite key, entry type and venue details stay absent
// unless a bibliography entry is merged in later.
RichReference from_html(const arxiv_html::HtmlReference& h) {
  RichReference r;
  r.raw = h.raw;
  r.authors = h.authors;
  r.arxiv_id = h.arxiv_id;
  r.doi = h.doi;
  r.title = h.title;
  r.year = h.year;
  r.source = "html";
  return r;
}

// Tries the identifiers from strongest to weakest. One that is present but cannot be made
// canonical does not end the search; the next is tried. With no result the reference has no key,
// and merge_openalex_into_references cannot compare it with others.
std::optional<std::string> canonical_ref_key(const RichReference& r) {
  if (r.arxiv_id) {
    if (auto k = db::connections::canonical_arxiv(*r.arxiv_id)) return k;
  }
  if (r.doi) {
    if (auto k = db::connections::canonical_doi(*r.doi)) return k;
  }
  if (r.title) {
    if (auto k = db::connections::title_key(*r.title)) return "title:" + *k;
  }
  return std::nullopt;
}

// Builds a citation line from the parts that are present, joined by single spaces. Authors "A",
// "B", "C", year 2015, title "T", journal "J" and volume "7" give "A, B, C (2015) T. J 7."; with a
// fourth author the names shrink to "A et al."
std::string format_bib_raw(const bib::BibEntry& e) {
  std::vector<std::string> parts;
  if (!e.authors.empty()) {
    std::string a;
    if (e.authors.size() > 3) {
      a = e.authors.front() + " et al.";
    } else {
      for (std::size_t i = 0; i < e.authors.size(); ++i) a += (i ? ", " : "") + e.authors[i];
    }
    // A single author with an empty name gives an empty text, which would otherwise put a stray
    // space at the start of the line.
    if (!a.empty()) parts.push_back(std::move(a));
  }
  if (e.year) parts.push_back("(" + std::to_string(*e.year) + ")");
  if (e.title) parts.push_back(*e.title + ".");
  // The journal wins over the book title. Volume, number and pages are printed only behind such a
  // venue, and the publisher only when there is none.
  const auto& venue = e.journal ? e.journal : e.booktitle;
  if (venue) {
    std::string v = *venue;
    if (e.volume) v += " " + *e.volume;
    if (e.number) v += "(" + *e.number + ")";
    if (e.pages) v += ":" + *e.pages;
    parts.push_back(v + ".");
  } else if (e.publisher) {
    parts.push_back(*e.publisher + ".");
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
  return out;
}

namespace {

// Turns an entry that no reference matched into a reference of its own, with a generated citation
// line as its text.
RichReference ref_from_entry(const bib::BibEntry& e) {
  RichReference r;
  r.raw = format_bib_raw(e);
  r.arxiv_id = e.arxivId;
  r.doi = e.doi;
  r.title = e.title;
  r.year = e.year;
  r.authors = e.authors;
  r.cite_key = e.citeKey;
  r.entry_type = e.entryType;
  r.journal = e.journal;
  r.booktitle = e.booktitle;
  r.publisher = e.publisher;
  r.pages = e.pages;
  r.volume = e.volume;
  r.number = e.number;
  r.url = e.url;
  r.source = "bib";
  return r;
}

// Overwrites only when the source has a value, so a field missing from the bibliography entry does
// not erase what the reference already had.
template <class T>
void take(std::optional<T>& into, const std::optional<T>& from) {
  if (from) into = from;
}

}  // namespace

// Keeps the references in their order, enriches those that match an entry, and appends the entries
// left over in their own order. The index gives positions in `entries`, so that vector must not be
// reordered or resized while the index is in use.
BibMerge merge_refs_with_bib(std::vector<RichReference> references, std::vector<bib::BibEntry> entries) {
  BibMerge out;
  if (entries.empty()) {
    out.references = std::move(references);
    return out;
  }
  bib::BibIndex index = bib::build_index(entries);
  std::vector<bool> used(entries.size(), false);
  out.references.reserve(references.size() + entries.size());
  for (auto& r : references) {
    auto hit = index.lookup(r.doi, r.arxiv_id, r.title);
    // An entry enriches at most one reference. A second reference to the same work finds the entry
    // used and is passed on unchanged.
    if (hit && !used[*hit]) {
      used[*hit] = true;
      ++out.linked;
      const auto& e = entries[*hit];
      take(r.title, e.title);
      take(r.year, e.year);
      take(r.doi, e.doi);
      take(r.arxiv_id, e.arxivId);
      take(r.journal, e.journal);
      take(r.booktitle, e.booktitle);
      take(r.publisher, e.publisher);
      take(r.pages, e.pages);
      take(r.volume, e.volume);
      take(r.number, e.number);
      take(r.url, e.url);
      if (!e.authors.empty()) r.authors = e.authors;
      r.cite_key = e.citeKey;
      r.entry_type = e.entryType;
      // The text is replaced only when the entry has a title and authors; with less, the generated
      // line could say less than the text already there.
      if (e.title && !e.authors.empty()) r.raw = format_bib_raw(e);
      // Records both origins: "html" becomes "html+bib", and a reference without a source is
      // treated as "html".
      r.source = r.source.value_or("html") + "+bib";
    }
    out.references.push_back(std::move(r));
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (used[i]) continue;
    out.references.push_back(ref_from_entry(entries[i]));
    ++out.unmatched;
  }
  return out;
}

void log_bib_report(std::string_view paper_id, const bib::BibCollection& report) {
  std::string paper(paper_id);
  // The filter line is logged only when `cite_all` holds a value, be it true or false.
  if (report.cite_all) {
    log::info(kTarget, "bib: cite-key filter",
              {{"paper", paper},
               {"tex_files", std::to_string(report.tex_files)},
               {"cite_all", *report.cite_all ? "true" : "false"},
               {"distinct_keys", std::to_string(report.distinct_keys)}});
  }
  for (const auto& f : report.files) {
    std::string format(bib::format_name(f.format));
    if (f.error) {
      log::warn(kTarget, "bib: file-level parse problem",
                {{"paper", paper}, {"file", f.file}, {"format", format}, {"error", *f.error}});
    }
    for (const auto& s : f.skipped) {
      log::info(kTarget, "bib: entry skipped",
                {{"paper", paper}, {"file", f.file}, {"index", std::to_string(s.index)}, {"reason", s.reason},
                 {"snippet", s.snippet}});
    }
    // A file without errors or skipped entries that gave at least one entry is logged at debug
    // level only. One that parsed to nothing still gets the summary below, even without an error.
    if (!f.error && f.skipped.empty() && f.parsed > 0) {
      log::debug(kTarget, "bib: parsed cleanly",
                 {{"paper", paper}, {"file", f.file}, {"format", format}, {"parsed", std::to_string(f.parsed)}});
      continue;
    }
    log::info(kTarget, "bib: file summary",
              {{"paper", paper},
               {"file", f.file},
               {"format", format},
               {"seen", std::to_string(f.seen)},
               {"parsed", std::to_string(f.parsed)},
               {"kept", f.kept ? std::to_string(*f.kept) : std::string("none")},
               {"skipped", std::to_string(f.skipped.size())}});
  }
}

// Prefers the explicit id under `ids` and falls back to one embedded in the DOI. A missing, blank
// or non-string explicit id leads to the fallback, not to an early empty answer.
std::optional<std::string> openalex_arxiv_id(const Json& work) {
  if (!work.is_object()) return std::nullopt;
  if (auto ids = work.find("ids"); ids != work.end() && ids->is_object()) {
    if (auto a = string_at(*ids, "arxiv")) {
      std::string t(a->begin(), a->end());
      auto b = t.find_first_not_of(" \t\r\n\f\v");
      auto e = t.find_last_not_of(" \t\r\n\f\v");
      // For " arXiv:2401.00001 " b is 1 and e is 16, so 16 characters are kept; the prefix loops
      // then leave "2401.00001". A blank text has no first character to find and becomes empty.
      t = b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
      while (t.starts_with("arxiv:")) t.erase(0, 6);
      while (t.starts_with("arXiv:")) t.erase(0, 6);
      if (!t.empty()) return t;
    }
  }
  if (auto doi = string_at(work, "doi")) {
    std::string lower;
    for (char c : *doi) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = lower.find("arxiv.");
    if (at != std::string::npos) {
      std::string run;
      for (std::size_t i = at + 6; i < doi->size(); ++i) {
        char c = (*doi)[i];
        // The run ends at the first other character, so a version suffix is dropped:
        // "2401.00001v2" gives "2401.00001".
        if (std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '/') {
          run += c;
        } else {
          break;
        }
      }
      if (!run.empty()) return run;
    }
  }
  return std::nullopt;
}

// Converts one OpenAlex work, leaving out whatever is missing or of the wrong type. A value that
// is no object gives a reference with only its source set, which has no key and so is skipped by
// the merge.
RichReference openalex_work_to_ref(const Json& work) {
  RichReference r;
  r.source = "openalex";
  if (!work.is_object()) return r;
  // `display_name` is used only when the key `title` is absent. A title that is present but null
  // leaves the reference without one.
  if (work.contains("title")) {
    r.title = string_at(work, "title");
  } else {
    r.title = string_at(work, "display_name");
  }
  if (auto y = work.find("publication_year"); y != work.end() && y->is_number_integer()) {
    auto v = y->get<std::int64_t>();
    // Checked as 64-bit before narrowing: a year of 5000000000 is left out instead of being cut to
    // an unrelated 32-bit number.
    if (v >= INT32_MIN && v <= INT32_MAX) r.year = static_cast<std::int32_t>(v);
  }
  auto doi = string_at(work, "doi");
  if (doi) {
    // The DOI is stored bare, while `url` below keeps the form OpenAlex gave, resolver included. A
    // text that is only the resolver address gives no DOI.
    std::string bare = strip_resolver(*doi);
    if (!bare.empty()) r.doi = std::move(bare);
  }
  r.arxiv_id = openalex_arxiv_id(work);
  if (auto a = work.find("authorships"); a != work.end() && a->is_array()) {
    for (const auto& ship : *a) {
      if (!ship.is_object()) continue;
      auto au = ship.find("author");
      if (au == ship.end()) continue;
      if (auto name = string_at(*au, "display_name")) r.authors.push_back(*name);
    }
  }
  if (auto pl = work.find("primary_location"); pl != work.end() && pl->is_object()) {
    if (auto src = pl->find("source"); src != pl->end() && src->is_object()) r.journal = string_at(*src, "display_name");
  }
  if (doi) {
    r.url = doi;
  } else {
    r.url = string_at(work, "id");
  }
  // The text is put together after the fields it uses are set. Parts are joined with ". ", unlike
  // in format_bib_raw: authors "A" and "B", year 2020 and title "T" give "A, B. (2020). T".
  std::vector<std::string> parts;
  if (!r.authors.empty()) {
    if (r.authors.size() > 3) {
      parts.push_back(r.authors.front() + ", et al.");
    } else {
      std::string a;
      for (std::size_t i = 0; i < r.authors.size(); ++i) a += (i ? ", " : "") + r.authors[i];
      parts.push_back(std::move(a));
    }
  }
  if (r.year) parts.push_back("(" + std::to_string(*r.year) + ")");
  if (r.title) parts.push_back(*r.title);
  for (std::size_t i = 0; i < parts.size(); ++i) r.raw += (i ? ". " : "") + parts[i];
  return r;
}

Status write_refs_file(const fs::path& folder, const std::vector<RichReference>& references) {
  std::string text = serialize_refs_file(references);
  return context(atomic::write_atomic(folder / std::string(kReferencesFile), text), "references.json write");
}

RefsOnDisk read_refs_file(const fs::path& folder) {
  RefsOnDisk out;
  fs::path path = folder / std::string(kReferencesFile);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone counts as existing
  // and ends up Unreadable. As Missing, it would let the merge start from an empty list and write
  // over the entry.
  bool exists = fs::exists(fs::symlink_status(path, ec)) && !ec;
  if (!exists) return out;
  auto text = json_util::read_file(path);
  if (!text) {
    out.state = RefsFileState::Unreadable;
    out.error = text.error().display();
    return out;
  }
  // A file that can be read but not parsed is Unreadable too, and `references` stays empty in that
  // case.
  auto refs = parse_refs_file(*text);
  if (!refs) {
    out.state = RefsFileState::Unreadable;
    out.error = refs.error().display();
    return out;
  }
  out.state = RefsFileState::Read;
  out.references = std::move(*refs);
  return out;
}

Result<std::uint64_t> merge_openalex_into_references(const fs::path& folder) {
  auto text = json_util::read_file(folder / "openalex.json");
  // No readable openalex.json means there is nothing to merge and counts as zero added; one that
  // is present but malformed is an error.
  if (!text) return std::uint64_t{0};
  auto parsed = json::parse_value(*text, json::ParseOptions{json::Duplicates::LastWins});
  if (!parsed) return std::unexpected(Error::context("openalex.json parse", parsed.error().to_error()));
  const Json& doc = *parsed;
  if (!doc.is_object()) return std::uint64_t{0};
  auto works = doc.find("referenced_works_resolved");
  if (works == doc.end() || !works->is_array() || works->empty()) return std::uint64_t{0};

  RefsOnDisk existing = read_refs_file(folder);
  if (existing.state == RefsFileState::Unreadable) {
    // The file may hold a list someone else wrote or a merge conflict; rewriting
    // it with the OpenAlex works alone would lose it.
    return std::unexpected(Error::msg("references.json cannot be read, so it was left as it is: " + existing.error));
  }
  // A missing references.json arrives here as an empty list, so the file is then created from the
  // OpenAlex works alone.
  std::vector<RichReference> list = std::move(existing.references);
  std::set<std::string> keys;
  for (const auto& r : list) {
    if (auto k = canonical_ref_key(r)) keys.insert(std::move(*k));
  }
  std::uint64_t added = 0;
  for (const auto& w : *works) {
    RichReference r = openalex_work_to_ref(w);
    auto k = canonical_ref_key(r);
    // A work without a key is skipped, since a later run could not recognize it and would append
    // it again. Keys of added works join the set too, so a work listed twice is added once.
    if (!k || keys.contains(*k)) continue;
    keys.insert(std::move(*k));
    list.push_back(std::move(r));
    ++added;
  }
  // Without additions the file is not touched, so repeating the merge leaves its bytes as they
  // are.
  if (added == 0) return std::uint64_t{0};
  if (auto st = write_refs_file(folder, list); !st) return std::unexpected(std::move(st.error()));
  return added;
}

}  // namespace paperloom_core::pipeline
