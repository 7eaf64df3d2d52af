// The BibTeX reader and its name-list splitting.
#include "core/pipeline/bibtex.h"
#include "fuzz/fuzz.h"

// Splits the author and editor fields of each parsed entry into persons and formats every one;
// input the parser refuses ends the run normally, not as a finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace bibtex = paperloom_core::pipeline::bibtex;
  auto entries = bibtex::parse(paperloom_fuzz::bytes(data, size));
  if (!entries) return 0;
  for (const auto& e : *entries) {
    for (const char* names : {"author", "editor"}) {
      if (const std::string* v = e.field(names)) {
        for (const auto& p : bibtex::persons(*v)) (void)paperloom_core::pipeline::bib::format_person(p);
      }
    }
  }
  return 0;
}
