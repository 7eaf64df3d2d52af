// Works as a BibTeX file converted to CSL-JSON gives them, for the citation
// benchmarks: made from a seed, the same every time, without the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/json/read.h"

namespace paperloom_bench {

// `count` works with the variety of a researcher's real bibliography: one to
// forty authors (particles, suffixes, initials only, organisations, names
// outside ASCII), editors and translators, journals, proceedings, books and
// their chapters, theses, reports, web pages and works whose type was left
// empty or is not a CSL type; page ranges of every shape, DOIs written bare or as
// links, partial dates, publishers, editions and notes. Ids are citation keys
// (`author` + year + a letter and a number).
std::vector<paperloom_core::json::Json> bibtex_like_works(std::size_t count, std::uint64_t seed = 0x5eed0fb1b7e5ULL);

}  // namespace paperloom_bench
