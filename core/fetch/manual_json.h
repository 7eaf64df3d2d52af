// The written forms of the manual imports' results, as the page reads them:
// every key always there, an absent value as null, so the page can test each
// one. Includes the reader; include it only where they are written.
#pragma once

#include "core/fetch/manual.h"
#include "core/json/record.h"

// An import (manual_import, manual_import_local_pdf).
PL_JSON_RECORD(paperloom_core::fetch::manual::ManualImportResult, field("ok", &T::ok), field("mode", &T::mode),
               field("folderPath", &T::folder_path), field("pdfPath", &T::pdf_path),
               field("metadataPath", &T::metadata_path), field("error", &T::error), field("code", &T::code),
               field("snapshotStatus", &T::snapshot_status), field("snapshotDetail", &T::snapshot_detail));

// Rebuilding a paper's record from arXiv (paper_attach_arxiv).
PL_JSON_RECORD(paperloom_core::fetch::manual::AttachArxivResult, field("ok", &T::ok), field("arxivId", &T::arxiv_id),
               field("downloadedPdf", &T::downloaded_pdf), field("metadataPath", &T::metadata_path),
               field("error", &T::error), field("code", &T::code));
