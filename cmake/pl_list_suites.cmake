# Run after a test program is built: writes one CTest entry per test suite of the
# program. A suite's tests run in one process, one after another, so a run starts
# the (large, sanitized) program once per suite instead of once per test. A
# suite whose tests all skipped exits 77 (testing/gtest_main.cc): CTest shows it
# as skipped.
#   cmake -DTEST_EXECUTABLE=... -DOUT=... -DWORKDIR=... -DTIMEOUT=... -P pl_list_suites.cmake
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
foreach(line IN LISTS lines)
  # A suite line starts in the first column and ends in "." (before a comment such
  # as "# TypeParam = int"); its tests follow, indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_")
      continue()
    endif()
    # Suites that need a desktop session have entries of their own that run them
    # inside one (app/CMakeLists.txt); here they would only skip.
    if(suite MATCHES "In(Session|Desktop|Pulse)")
      continue()
    endif()
    # Suites that are only the second process of another test (a crash child, a
    # lock holder, a restarted program): that test starts them.
    if(suite MATCHES "(Child|HolderProcess)$")
      continue()
    endif()
    string(APPEND content
      "add_test([=[${suite}]=] [==[${TEST_EXECUTABLE}]==] [=[--gtest_filter=${suite}.*]=])\n"
      "set_tests_properties([=[${suite}]=] PROPERTIES TIMEOUT ${TIMEOUT} SKIP_RETURN_CODE 77 WORKING_DIRECTORY [==[${WORKDIR}]==])\n")
  endif()
endforeach()
file(WRITE "${OUT}.new" "${content}")
file(RENAME "${OUT}.new" "${OUT}")
