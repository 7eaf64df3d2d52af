// Hugging Face's daily papers: an array, each entry an item.
#include "fuzz/feeds.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  paperloom_fuzz::each_result(paperloom_fuzz::bytes(data, size), {},
                              [](const auto& e) { return paperloom_lib::commands::feeds::hf_entry_to_item(e); });
  return 0;
}
