// The one record every outside catalogue result reaches the front end as, and
// the pure conversions that turn one catalogue record into it. A conversion
// gives nothing (never an error) for a record it cannot use; the caller leaves
// that record out and keeps the catalogue's order for the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/record.h"

namespace paperloom_core::search {

using json::Json;

struct PatentInfo {
  std::string publication_number;
  std::optional<std::string> family_id;
  std::vector<std::string> applicants;
  std::vector<std::string> inventors;
  std::optional<std::string> publication_date;

  bool operator==(const PatentInfo&) const = default;
};

struct SearchHit {
  std::string canonical_id;
  std::string kind;
  std::string value;
  std::string title;
  std::vector<std::string> authors;
  std::optional<std::string> abstract_;
  std::optional<std::int32_t> year;
  std::optional<std::string> doi;
  std::optional<std::string> arxiv_id;
  std::string source;
  std::optional<std::string> url;
  std::optional<PatentInfo> patent;

  bool operator==(const SearchHit&) const = default;
};

struct OpenAlexAuthorSummary {
  std::string id;
  std::string display_name;
  std::optional<std::string> institution;
  std::optional<std::uint32_t> works_count;
  std::optional<std::uint32_t> cited_by_count;
  std::optional<std::string> orcid;
  std::string matched_by;
};

struct OpenAlexAuthorWork {
  SearchHit hit;
  std::optional<std::uint32_t> cited_by_count;
};

struct OpenAlexAuthorWorksReply {
  std::optional<OpenAlexAuthorSummary> author;
  std::vector<OpenAlexAuthorWork> works;
};

// The year of a date text: what precedes the first '-' or '/', trimmed, as a
// signed decimal ("+2024" reads, "2024 -05" does not).
std::optional<std::int32_t> parse_year(const std::optional<std::string>& text);
// A non-negative JSON integer, capped at the largest unsigned 32-bit value.
std::optional<std::uint32_t> json_count(const Json& value);

std::optional<SearchHit> crossref_work_to_hit(const Json& work);
std::optional<SearchHit> openalex_work_to_hit(const Json& work);
std::optional<SearchHit> semantic_scholar_paper_to_hit(const Json& paper);
std::optional<OpenAlexAuthorSummary> author_summary(const Json& author, std::string_view matched_by);
std::optional<OpenAlexAuthorWork> author_work(const Json& work);

// "<source> search failed: <error>" with every web address taken out of the
// error's text, so neither an address nor a key carried in one reaches the user.
std::string transport_error(std::string_view source, const Error& error);
// The text with each "http://…" or "https://…" run (up to a blank or quote) replaced by "<address>".
std::string without_addresses(std::string_view text);

// The arXiv abstract page of an identifier.
std::string arxiv_abs_url(std::string_view arxiv_id);

// ---- arXiv Atom feeds ----

struct ArxivAtomEntry {
  SearchHit hit;
  std::vector<std::string> categories;  // primary first, no repeats
  std::optional<std::string> published;
};

// Reads an Atom feed in one pass; stops quietly at the first malformed spot,
// keeping the entries finished before it.
std::vector<ArxivAtomEntry> parse_arxiv_atom_entries(std::string_view feed);
std::optional<SearchHit> build_arxiv_hit(const std::string& title, const std::string& summary,
                                         std::string_view id_text, const std::optional<std::string>& published,
                                         const std::optional<std::string>& updated,
                                         const std::optional<std::string>& doi, const std::vector<std::string>& authors);

}  // namespace paperloom_core::search

// The JSON forms. A hit and its patent leave an absent member's key out (never
// null); the author records, unlike a hit, write an absent member as null.
PL_JSON_RECORD(paperloom_core::search::PatentInfo, field("publicationNumber", &T::publication_number),
               field("familyId", &T::family_id).omit_if_absent(), field("applicants", &T::applicants),
               field("inventors", &T::inventors), field("publicationDate", &T::publication_date).omit_if_absent());
PL_JSON_RECORD(paperloom_core::search::SearchHit, field("canonicalId", &T::canonical_id), field("kind", &T::kind),
               field("value", &T::value), field("title", &T::title), field("authors", &T::authors),
               field("abstract_", &T::abstract_).omit_if_absent(), field("year", &T::year).omit_if_absent(),
               field("doi", &T::doi).omit_if_absent(), field("arxivId", &T::arxiv_id).omit_if_absent(),
               field("source", &T::source), field("url", &T::url).omit_if_absent(),
               field("patent", &T::patent).omit_if_absent());
PL_JSON_RECORD(paperloom_core::search::OpenAlexAuthorSummary, field("id", &T::id),
               field("displayName", &T::display_name), field("institution", &T::institution),
               field("worksCount", &T::works_count), field("citedByCount", &T::cited_by_count),
               field("orcid", &T::orcid), field("matchedBy", &T::matched_by));
PL_JSON_RECORD(paperloom_core::search::OpenAlexAuthorWork, field("hit", &T::hit),
               field("citedByCount", &T::cited_by_count));
PL_JSON_RECORD(paperloom_core::search::OpenAlexAuthorWorksReply, field("author", &T::author),
               field("works", &T::works));
