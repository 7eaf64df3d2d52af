// The plain text of a whole PDF through the engine: the pages' texts in page order,
// two line feeds between consecutive pages.
#pragma once

#include <string>

#include "core/error.h"

namespace paperloom_core::pdf {
class PdfEngine;
}

namespace paperloom_core::pdf::text {

// The extraction itself, for work already running inside with_pdfium.
Result<std::string> extract_text(const PdfEngine& engine, const std::string& path);

// Blocking: binds the engine under its lock and extracts.
Result<std::string> extract_text_blocking(const std::string& path);

// Runs the extraction on the blocking pool.
Result<std::string> extract_text_from_path(const std::string& path);

}  // namespace paperloom_core::pdf::text
