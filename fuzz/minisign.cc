// An installer checked against its minisign signature: the input is the
// installer, the signature file's Base64 and the key file's Base64, split at
// lines of "%%%%".
#include "app/updater/minisign.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = paperloom_fuzz::bytes(data, size);
  std::string_view parts[3];
  std::string_view rest = text;
  for (int i = 0; i < 2; ++i) {
    const auto cut = rest.find("\n%%%%\n");
    if (cut == std::string_view::npos) return 0;
    parts[i] = rest.substr(0, cut);
    rest.remove_prefix(cut + 6);
  }
  parts[2] = rest;
  (void)paperloom_lib::commands::updater::verify_installer(parts[0], parts[1], parts[2]);
  return 0;
}
