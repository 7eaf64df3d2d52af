#include <filesystem>
#include <system_error>

#include "app/shell/host.h"

namespace paperloom_lib::shell {

// Without a file manager to ask, the item's folder is opened.
Status Opener::reveal(std::string_view path) {
  std::error_code ec;
  auto real = std::filesystem::canonical(std::filesystem::path(path), ec);
  if (ec) real = std::filesystem::path(path);
  return open(real.parent_path().string());
}

}  // namespace paperloom_lib::shell
