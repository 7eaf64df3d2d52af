#include "core/citations/javascriptcore.h"

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/citations/render.h"
#include "testing/matchers.h"

using paperloom_testing::HasError;
using paperloom_testing::IsOk;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace paperloom_core::citations::javascriptcore {
namespace {

bool engine_mapped() {
  void* h = dlopen(kLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);  // drops only the count NOLOAD added
  return h != nullptr;
}

TEST(JavaScriptCore, OpensTheDebianLibraryWithEveryEntryPoint) {
  auto first = api();
  ASSERT_THAT(first, IsOk());
  const Api& table = **first;
#define PL_JSC_CHECK(name) EXPECT_NE(table.name, nullptr) << #name;
  PL_JSC_FUNCTIONS(PL_JSC_CHECK)
#undef PL_JSC_CHECK
  // One table for the process.
  auto again = api();
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(engine_mapped());
}

TEST(JavaScriptCore, AMissingOrWrongLibraryIsNamedWithThePackage) {
  struct Case {
    std::string file;
    std::string why;
  };
  const Case cases[] = {
      {"libjavascriptcoregtk-0.0-not-installed.so.0", "could not be loaded"},
      // A library that exists but is not the engine.
      {"libz.so.1", "does not export jsc_context_new"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(open(c.file), HasError(AllOf(HasSubstr(c.file), HasSubstr(c.why),
                                             HasSubstr("install the Debian package libjavascriptcoregtk-4.1-0"))))
        << c.file;
  }
}

// The child of the test below: exits 0 when JavaScriptCore was not mapped
// before the render and is mapped after it.
[[noreturn]] void render_once_in_a_fresh_process() {
  if (engine_mapped()) std::_Exit(3);
  using render::Json;
  const Json work{{"id", "w1"},
                  {"type", "article-journal"},
                  {"title", "A study of things"},
                  {"author", Json::array({Json{{"family", "Lovelace"}, {"given", "Ada"}}})},
                  {"issued", Json{{"date-parts", Json::array({Json::array({2020})})}}}};
  auto out = render::render(render::StyleRef{render::StyleRef::Kind::Id, "apa"}, std::nullopt,
                            {render::Cluster{"c1", {{"w1"}}, std::nullopt}}, {work});
  if (!out || out->citations.size() != 1 || out->citations[0].text != "(Lovelace, 2020)") std::_Exit(4);
  std::_Exit(engine_mapped() ? 0 : 5);
}

// The engine is mapped by the first render, not by linking the citation code:
// checked in a process of its own (the death test's child starts the program
// afresh), since other tests of this program may render before this one runs.
TEST(JavaScriptCoreDeathTest, MappedByTheFirstRenderOnly) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizer builds load JavaScriptCore with the test program (LeakSanitizer needs it there)";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(render_once_in_a_fresh_process(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace paperloom_core::citations::javascriptcore
