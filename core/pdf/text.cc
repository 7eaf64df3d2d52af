#include "core/pdf/text.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/pdf/pdf.h"
#include "core/pipeline/fulltext.h"
#include "core/runtime.h"

namespace paperloom_core::pdf::text {

Result<std::string> extract_text(const PdfEngine& e, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kMaxPdfBytes) {
    return fail(Error::msg(fmt::format("PDF too large for text extraction: {} bytes, more than {}", st.st_size, kMaxPdfBytes)));
  }
  auto doc = e.load_pdf_from_file(path);
  if (!doc) return fail(std::move(doc.error()));
  std::string out;
  for (int i = 0;; ++i) {
    auto page = e.load_page(*doc, i);
    if (!page) break;
    if (i > 0) out += "\n\n";
    auto layer = e.load_text(*page);
    if (!layer) return fail(Error::context("pdfium page.text()", Error::msg("unknown engine error")));
    out += layer->bounded_text(0, 0, page->width(), page->height());
    if (out.size() >= kMaxTextBytes) {
      // Cut at a character's start, never inside one.
      std::size_t end = kMaxTextBytes;
      while (end > 0 && (static_cast<unsigned char>(out[end]) & 0xC0) == 0x80) --end;
      out.resize(end);
      break;
    }
  }
  // Words the typesetter cut at a line end are whole again, for every reader of
  // the text (search, the assistant, the page's own extract).
  return pipeline::join_line_end_hyphens(out);
}

Result<std::string> extract_text_blocking(const std::string& path) {
  return with_pdfium([&](PdfEngine& e) { return extract_text(e, path); });
}

Result<std::string> extract_text_from_path(const std::string& path) {
  auto r = runtime::run_blocking([path] { return extract_text_blocking(path); });
  if (!r) return fail(std::move(r.error()));
  return std::move(*r);
}

}  // namespace paperloom_core::pdf::text
