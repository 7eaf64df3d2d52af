// Hacker News' search answer: the stories that link an arXiv paper, as items.
#include "fuzz/feeds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace feeds = paperloom_lib::commands::feeds;
  auto answer = paperloom_core::json::parse_value(paperloom_fuzz::bytes(data, size));
  if (!answer) return 0;
  for (auto& story : feeds::hn_stories(*answer)) {
    const auto item = feeds::hn_story_to_item(std::move(story), feeds::ArxivEntries{});
    (void)paperloom_core::json::dump_compact(paperloom_core::json::write(item));
  }
  return 0;
}
