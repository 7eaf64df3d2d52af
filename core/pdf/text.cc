#include "core/pdf/text.h"

#include "core/pdf/pdf.h"
#include "core/runtime.h"

namespace paperloom_core::pdf::text {

Result<std::string> extract_text(const PdfEngine& e, const std::string& path) {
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
  }
  return out;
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
