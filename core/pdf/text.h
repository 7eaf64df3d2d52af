// The plain text of a whole PDF through the engine: the pages' texts in page order,
// two line feeds between consecutive pages.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace paperloom_core::pdf {
class PdfEngine;
}

namespace paperloom_core::pdf::text {

// A PDF larger than this (the download limit) is not read for its text: the
// engine holds what it reads, and a sparse file of gigabytes would be read whole.
inline constexpr std::uint64_t kMaxPdfBytes = 512ull << 20;
// The text stops growing at this size (a full-text sidecar is read up to 32 MiB).
inline constexpr std::size_t kMaxTextBytes = 32u << 20;

// The extraction itself, for work already running inside with_pdfium; a file
// past kMaxPdfBytes fails with "PDF too large for text extraction: ...".
Result<std::string> extract_text(const PdfEngine& engine, const std::string& path);

// Blocking: binds the engine under its lock and extracts.
Result<std::string> extract_text_blocking(const std::string& path);

// Runs the extraction on the blocking pool.
Result<std::string> extract_text_from_path(const std::string& path);

}  // namespace paperloom_core::pdf::text
