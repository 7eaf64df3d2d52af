// A title guessed from a PDF: its Info title when that looks like a real title,
// otherwise the largest type in the upper part of the first page.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paperloom_core::pdf {
class PdfEngine;
class Document;
}  // namespace paperloom_core::pdf

namespace paperloom_core::pdf::title {

// Never fails: any failure, an unavailable engine included, gives nothing. Blocking
// (runs inside with_pdfium); guess_title runs it on the blocking pool.
std::optional<std::string> guess_title_blocking(const std::string& path, const std::optional<std::string>& hint);
std::optional<std::string> guess_title(const std::string& path, const std::optional<std::string>& hint);

// The cleaned title, or nothing when the candidate is rejected.
std::optional<std::string> sanitize_title(std::string_view candidate, const std::optional<std::string>& hint,
                                          const std::vector<std::optional<std::string>>& differ_from);

// The raw text set in the largest type in the upper band of page 1.
std::optional<std::string> title_from_first_page(const PdfEngine& engine, const Document& doc);

// Letters and digits only, lower-cased (full mapping): texts differing only in case,
// spacing and punctuation share a key.
std::string comparison_key(std::string_view text);

}  // namespace paperloom_core::pdf::title
