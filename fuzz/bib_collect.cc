// Collecting the bibliographies of a source folder: the input is split at
// lines of "%%%%" into a .bib, a .bbl and a .tex file, written to a fresh folder.
#include "core/pipeline/bib.h"
#include "fuzz/fuzz.h"

#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bib = paperloom_core::pipeline::bib;
  const auto text = paperloom_fuzz::bytes(data, size);
  paperloom_testing::TempDir dir;
  const char* names[] = {"refs.bib", "sub/old.bbl", "main.tex"};
  std::size_t at = 0;
  std::filesystem::create_directories(dir / "sub");
  for (std::size_t i = 0; i < 3 && at <= text.size(); ++i) {
    auto end = text.find("\n%%%%\n", at);
    if (end == std::string_view::npos || i == 2) end = text.size();
    std::ofstream(dir / names[i], std::ios::binary) << text.substr(at, end - at);
    at = end + 6;
  }
  auto c = bib::collect_blocking(dir.path());
  (void)bib::report_json(c);
  auto index = bib::build_index(c.entries);
  for (const auto& e : c.entries) {
    auto found = index.lookup(e.doi, e.arxivId, e.title);
    if (found && *found >= c.entries.size()) paperloom_fuzz::broken("index points past the entries");
  }
  return 0;
}
