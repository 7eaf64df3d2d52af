// The typed-reader field tables of the paper records, for command argument
// records that embed them (such as a list command's filter). Includes the
// reader; include it only where records are read or written.
#pragma once

#include "core/db/papers.h"
#include "core/json/read.h"

namespace paperloom_core::json {

// Each entry pairs a JSON key with a pointer to the member it fills. Renaming a member breaks the
// build here, but changing a key compiles and silently changes the wire format. The order counts
// too: the array form in the tests, ["t",null,2023], is tag, author, year, as listed here.
template <>
struct Record<paperloom_core::db::papers::PaperFilter> {
  using T = paperloom_core::db::papers::PaperFilter;
  static constexpr std::string_view name = "PaperFilter";
  static constexpr auto fields =
      std::make_tuple(field("tag", &T::tag), field("author", &T::author), field("year", &T::year));
};

template <>
struct Record<paperloom_core::db::papers::PaperRow> {
  using T = paperloom_core::db::papers::PaperRow;
  static constexpr std::string_view name = "PaperRow";
  // Same keys in the same order as the text the list test expects from to_json, so a column added
  // to one has to be added to the other.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("folderPath", &T::folder_path), field("pdfPath", &T::pdf_path),
      field("arxivId", &T::arxiv_id), field("openreviewId", &T::openreview_id), field("doi", &T::doi),
      field("title", &T::title), field("year", &T::year), field("published", &T::published),
      field("primaryCategory", &T::primary_category), field("venue", &T::venue), field("venueId", &T::venue_id),
      field("authors", &T::authors), field("tags", &T::tags), field("mainAttachmentKind", &T::main_attachment_kind),
      field("addedAt", &T::added_at));
};

template <>
struct Record<paperloom_core::db::papers::PaperFull> {
  using T = paperloom_core::db::papers::PaperFull;
  static constexpr std::string_view name = "PaperFull";
  // The key abstract_ keeps its trailing underscore on the wire; the test for get reads it under
  // that name. Unlike PaperRow, this table has the abstract, categories and links, but no
  // published, primaryCategory, mainAttachmentKind or addedAt.
  static constexpr auto fields = std::make_tuple(
      field("id", &T::id), field("folderPath", &T::folder_path), field("pdfPath", &T::pdf_path),
      field("arxivId", &T::arxiv_id), field("openreviewId", &T::openreview_id), field("doi", &T::doi),
      field("title", &T::title), field("year", &T::year), field("venue", &T::venue), field("venueId", &T::venue_id),
      field("abstract_", &T::abstract_), field("authors", &T::authors), field("tags", &T::tags),
      field("categories", &T::categories), field("links", &T::links));
};

template <>
struct Record<paperloom_core::db::papers::PaperHit> {
  using T = paperloom_core::db::papers::PaperHit;
  static constexpr std::string_view name = "PaperHit";
  static constexpr auto fields =
      std::make_tuple(field("id", &T::id), field("title", &T::title), field("snippet", &T::snippet));
};

template <>
struct Record<paperloom_core::db::papers::SearchPage> {
  using T = paperloom_core::db::papers::SearchPage;
  static constexpr std::string_view name = "SearchPage";
  static constexpr auto fields = std::make_tuple(field("total", &T::total), field("hits", &T::hits),
                                                 field("superseded", &T::superseded));
};

// delete_preview fills these. folderPath and title keep their defaults when the paper is not found
// or has a NULL title. outgoingCitations counts only connections whose target is a known paper,
// and inboundManualLinks holds the ids of papers that link to this one.
template <>
struct Record<paperloom_core::db::papers::DeletePreview> {
  using T = paperloom_core::db::papers::DeletePreview;
  static constexpr std::string_view name = "DeletePreview";
  static constexpr auto fields = std::make_tuple(
      field("folderPath", &T::folder_path), field("title", &T::title),
      field("incomingCitations", &T::incoming_citations), field("outgoingCitations", &T::outgoing_citations),
      field("inboundManualLinks", &T::inbound_manual_links));
};

}  // namespace paperloom_core::json
