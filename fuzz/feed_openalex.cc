// OpenAlex's works answer: results, each work an item.
#include "fuzz/feeds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  paperloom_fuzz::each_result(paperloom_fuzz::bytes(data, size), {"results"},
                              [](const auto& w) { return paperloom_lib::commands::feeds::openalex_work_to_item(w); });
  return 0;
}
