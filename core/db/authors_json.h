// The field tables of the author records: the affiliations stored in the index
// and the rows the profile queries give the page. Includes the reader; include
// it only where these records are read or written.
#pragma once

#include "core/db/authors.h"
#include "core/json/record.h"

// Absent members are left out, in the index and in answers alike.
PL_JSON_RECORD(paperloom_core::db::authors::Affiliation, field("name", &T::name),
               field("country", &T::country).omit_if_absent(), field("yearFirst", &T::year_first).omit_if_absent(),
               field("yearLast", &T::year_last).omit_if_absent());

PL_JSON_RECORD(paperloom_core::db::authors::AuthorListRow, field("id", &T::id), field("displayName", &T::display_name),
               field("identityTier", &T::identity_tier), field("orcid", &T::orcid),
               field("openalexId", &T::openalex_id), field("paperCount", &T::paper_count),
               field("lastKnownYear", &T::last_known_year));

PL_JSON_RECORD(paperloom_core::db::authors::AuthorProfileRow, field("id", &T::id),
               field("displayName", &T::display_name), field("nameKey", &T::name_key),
               field("identityTier", &T::identity_tier), field("orcid", &T::orcid),
               field("openalexId", &T::openalex_id), field("familyName", &T::family_name),
               field("givenNames", &T::given_names), field("aliases", &T::aliases),
               field("affiliations", &T::affiliations), field("homepage", &T::homepage),
               field("worksCount", &T::works_count), field("citedByCount", &T::cited_by_count),
               field("lastKnownYear", &T::last_known_year), field("paperCount", &T::paper_count));

PL_JSON_RECORD(paperloom_core::db::authors::AuthorPaperRow, field("paperId", &T::paper_id), field("title", &T::title),
               field("year", &T::year), field("arxivId", &T::arxiv_id), field("doi", &T::doi),
               field("position", &T::position), field("rawName", &T::raw_name));

PL_JSON_RECORD(paperloom_core::db::authors::AuthorAnomaly, field("kind", &T::kind),
               field("authorIds", &T::author_ids), field("displayName", &T::display_name),
               field("detail", &T::detail));
