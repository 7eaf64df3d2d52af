// Unpacking a ZIP archive: nothing may appear outside the folder it unpacks
// into, and nothing but files and folders.
#include "core/pipeline/archive.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace archive = paperloom_core::pipeline::archive;
  paperloom_testing::TempDir dir;
  const auto dest = dir / "paper" / "source";
  std::filesystem::create_directories(dest);
  archive::Limits limits;
  limits.max_total_bytes = 64u << 20;
  limits.max_file_bytes = 16u << 20;
  (void)archive::unpack_zip(paperloom_fuzz::bytes(data, size), dest, limits);
  if (!paperloom_fuzz::only_files_below(dir.path(), dest)) paperloom_fuzz::broken("zip unpacking wrote outside its folder");
  return 0;
}
