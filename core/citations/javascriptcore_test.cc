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

// That the engine is mapped by the first render, not by linking the citation
// code, is checked by the program testing/first_render_main.cc: the sanitizer
// build's test programs load JavaScriptCore with themselves.

}  // namespace
}  // namespace paperloom_core::citations::javascriptcore
