// Namespace paperloom_lib::commands::shell_ops, the path its callers name; it lives in app/shell/.
#include "app/shell/desktop_open.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace paperloom_lib::commands::shell_ops {
namespace {

TEST(ShellOpsTitle, PrintFileNamesAreSafeAndShort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Reading list: week 3", "Reading list- week 3"},
      {"", "export"},
      {"    ", "export"},
      {"?!/", "---"},
      {"  Caf\u00e9 \u65e5\u672c_x-1  ", "Caf\u00e9 \u65e5\u672c_x-1"},
      {"../../etc/x", "------etc-x"},
      {std::string(100, 'a'), std::string(80, 'a')},
      // The 81st byte continues the "é" begun at byte 80: it is left out whole.
      {std::string(79, 'a') + "\u00e9zz", std::string(79, 'a')},
  };
  for (const auto& [title, expected] : cases) EXPECT_EQ(sanitize_title(title), expected) << title;
}

}  // namespace
}  // namespace paperloom_lib::commands::shell_ops
