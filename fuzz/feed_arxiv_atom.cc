// arXiv's Atom answer: its entries, then the feed items the page shows.
#include "fuzz/feeds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace feeds = paperloom_lib::commands::feeds;
  auto entries = paperloom_core::search::parse_arxiv_atom_entries(paperloom_fuzz::bytes(data, size));
  for (const auto& item : feeds::arxiv_entries_to_items(std::move(entries))) {
    (void)paperloom_core::json::dump_compact(paperloom_core::json::write(item));
  }
  return 0;
}
