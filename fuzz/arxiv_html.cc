// arXiv's HTML rendering of a paper: full text and bibliography items.
#include "core/pipeline/arxiv_html.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ah = paperloom_core::pipeline::arxiv_html;
  const auto text = paperloom_fuzz::bytes(data, size);
  auto extract = ah::extract_from_body(text);
  for (const auto& r : extract.references) {
    if (r.year && (*r.year < 1900 || *r.year > 2099)) paperloom_fuzz::broken("year outside 1900-2099");
  }
  (void)ah::arxiv_version_from_url(text);
  (void)ah::normalize_arxiv_id(text);
  return 0;
}
