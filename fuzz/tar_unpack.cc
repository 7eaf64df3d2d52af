// Unpacking a gzip-compressed source archive (a tar, or a single file): nothing
// may appear outside the folder it unpacks into, and nothing but files and folders.
#include "core/pipeline/arxiv_source.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  paperloom_testing::TempDir dir;
  const auto dest = dir / "paper" / "source";
  std::filesystem::create_directories(dest);
  (void)paperloom_core::pipeline::arxiv_source::unpack(paperloom_fuzz::bytes(data, size), dest);
  if (!paperloom_fuzz::only_files_below(dir.path(), dest)) paperloom_fuzz::broken("tar unpacking wrote outside its folder");
  return 0;
}
