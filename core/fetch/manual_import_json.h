// The answer record of an import (manual_import, manual_import_local_pdf): every
// key always written, an absent value as null, so the page can test each one.
#pragma once

#include "core/fetch/manual.h"
#include "core/json/record.h"

PL_JSON_RECORD(paperloom_core::fetch::manual::ManualImportResult, field("ok", &T::ok), field("mode", &T::mode),
               field("folderPath", &T::folder_path), field("pdfPath", &T::pdf_path),
               field("metadataPath", &T::metadata_path), field("error", &T::error), field("code", &T::code),
               field("snapshotStatus", &T::snapshot_status), field("snapshotDetail", &T::snapshot_detail));
