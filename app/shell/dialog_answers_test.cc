// Namespace paperloom_lib::commands::dialog, the path its callers name; it lives in app/shell/.
#include "app/shell/dialog_answers.h"

#include <gtest/gtest.h>

#include "app/shell/host.h"

namespace paperloom_lib::commands::dialog {
namespace {

using shell::PickedItem;

// Checks which error comes back when several items are picked, and that the message quotes the
// offending URL exactly as given.
TEST(DialogResolvePicked, URLsOtherThanLocalFilesAreRefused) {
  struct Case {
    std::vector<PickedItem> items;
    const char* error;
  };
  // The first case puts the bad URL between two good paths, so the refusal holds for the whole
  // selection. The "%00" and "%2F" cases are well-formed escapes refused for the byte they decode
  // to.
  const std::vector<Case> cases = {
      {{{"/a", false}, {"sftp://h/x", true}, {"/b", false}}, "can't open sftp://h/x"},
      {{{"https://e/1", true}, {"sftp://h/2", true}}, "can't open https://e/1"},
      // An unreadable file URL wins over a URL set aside before it.
      {{{"sftp://h/x", true}, {"file://elsewhere/x", true}}, "unreadable file URL: file://elsewhere/x"},
      {{{"file:///a%zz", true}}, "unreadable file URL: file:///a%zz"},
      {{{"file:///a%00b", true}}, "unreadable file URL: file:///a%00b"},
      {{{"file:///a%2Fb", true}}, "unreadable file URL: file:///a%2Fb"},
      {{{"file:relative", true}}, "unreadable file URL: file:relative"},
      {{{"FILE:///x", true}}, "can't open FILE:///x"},
  };
  for (const auto& c : cases) {
    auto r = resolve_picked(c.items);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
  // Covers both accepted hosts, "localhost" and empty, and a name whose two-byte characters are
  // each spread over two escapes.
  auto ok = resolve_picked({{"file://localhost/srv/%C3%A9t%C3%A9.pdf", true}, {"file:///x", true}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"/srv/\u00e9t\u00e9.pdf", "/x"}));
}

}  // namespace
}  // namespace paperloom_lib::commands::dialog
