// Compiled `thebibliography` lists and the LaTeX-to-text helpers they use.
#include "core/pipeline/bbl.h"
#include "fuzz/fuzz.h"

// Parses the input as a whole list, then gives the same raw bytes to each helper, and aborts if
// the parser returns more entries than it counted.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bbl = paperloom_core::pipeline::bbl;
  const auto text = paperloom_fuzz::bytes(data, size);
  auto parsed = bbl::parse(text);
  if (parsed.entries.size() > parsed.seen) paperloom_fuzz::broken("more entries than items seen");
  (void)bbl::latex_to_text(text);
  (void)bbl::year_from_text(text);
  (void)bbl::find_url(text);
  return 0;
}
