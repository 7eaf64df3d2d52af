// The written form of rebuilding a paper's record from arXiv, as the page reads
// it: every key always there, absent values as null. Includes the reader.
#pragma once

#include "core/fetch/manual.h"
#include "core/json/record.h"

PL_JSON_RECORD(paperloom_core::fetch::manual::AttachArxivResult, field("ok", &T::ok), field("arxivId", &T::arxiv_id),
               field("downloadedPdf", &T::downloaded_pdf), field("metadataPath", &T::metadata_path),
               field("error", &T::error), field("code", &T::code));
