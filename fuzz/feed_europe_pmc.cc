// Europe PMC's search answer: resultList.result, each result an item.
#include "fuzz/feeds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  paperloom_fuzz::each_result(paperloom_fuzz::bytes(data, size), {"resultList", "result"},
                              [](const auto& r) { return paperloom_lib::commands::feeds::europepmc_result_to_item(r); });
  return 0;
}
