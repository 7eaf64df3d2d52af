// The update server's feed: the release for this platform, its date and the
// installer's cache name.
#include "app/updater/feed.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace up = paperloom_lib::commands::updater;
  auto release = up::parse_feed(paperloom_fuzz::bytes(data, size), "1.2.0");
  if (release && *release) {
    if ((*release)->version.empty() || (*release)->url.empty()) paperloom_fuzz::broken("a release without version or URL");
    (void)up::cache_file_name(**release);
  }
  return 0;
}
