// Office documents and e-books: the first byte picks the file type, the rest is
// the file, written to a fresh folder and read for its text.
#include "core/doctext/doctext.h"
#include "fuzz/fuzz.h"

#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kinds[] = {"docx", "pptx", "xlsx", "xlsb", "ods", "xls", "epub", "txt"};
  const char* ext = kinds[data[0] % (sizeof kinds / sizeof kinds[0])];
  paperloom_testing::TempDir dir;
  const auto path = dir / (std::string("input.") + ext);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  (void)paperloom_core::doctext::extract_blocking(path);
  return 0;
}
