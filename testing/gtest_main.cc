// The test programs' main. A run whose filter selects no test fails: a CTest
// entry that names its tests by a filter would otherwise stay green, running
// nothing, once a suite it names is renamed or removed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int failed = RUN_ALL_TESTS();
  if (failed != 0 || GTEST_FLAG_GET(list_tests)) return failed;
  if (::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    const std::string filter = GTEST_FLAG_GET(filter);
    std::fprintf(stderr, "No test matches the filter \"%s\": nothing ran.\n", filter.c_str());
    return 1;
  }
  return 0;
}
