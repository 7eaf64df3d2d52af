# Run after a test program is built: writes one CTest entry per test suite of the
# program. A suite's tests run in one process, one after another, so a run starts
# the (large, sanitized) program once per suite instead of once per test. A
# suite whose tests all skipped exits 77 (testing/gtest_main.cc): CTest shows it
# as skipped.
#
# Short suites share an entry. Starting the application's test program and its
# leak check at exit cost 0.4 s of CPU, more than most of its suites' own tests:
# 512 of the 629 entries used under a second, and their starts were a sixth of
# the unit tests' CPU time. Suites that took under PL_SHORT_MS on two cores
# (COSTS, testing/ctest-costs.txt) are run a few at a time, up to PL_BUNDLE_MS
# together; the entry's name joins theirs with "+" (so `ctest -R Suite` still
# finds it, and CTest's lines stay readable at PL_BUNDLE_NAME characters) and its
# COST is their sum, so CTest still starts the long entries first. A suite not in
# the table, a longer one, or one whose name ends in "Confined" (its tests need
# Landlock) keeps an entry of its own.
# A shared entry runs through RUNNER (testing/run-suites.sh), which reports
# each of its suites and, when one crashes, names it and runs the others.
#   cmake -DTEST_EXECUTABLE=... -DRUNNER=... -DOUT=... -DWORKDIR=... -DTIMEOUT=... [-DCOSTS=...] -P pl_list_suites.cmake
set(PL_SHORT_MS 2000)
set(PL_BUNDLE_MS 10000)
set(PL_BUNDLE_NAME 100)
# Seconds as CTest writes them ("12.5", "0.168") to milliseconds.
function(pl_cost_ms out text)
  if(text MATCHES "^([0-9]+)(\\.([0-9]*))?$")
    set(frac "${CMAKE_MATCH_3}000")
    string(SUBSTRING "${frac}" 0 3 frac)
    math(EXPR ms "${CMAKE_MATCH_1} * 1000 + 1${frac} - 1000")
    set(${out} ${ms} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()
if(COSTS AND EXISTS "${COSTS}")
  file(STRINGS "${COSTS}" cost_lines)
  foreach(cost_line IN LISTS cost_lines)
    if(cost_line STREQUAL "---")
      break()
    endif()
    if(cost_line MATCHES "^([^ ]+) [0-9]+ ([0-9.]+)$")
      pl_cost_ms(ms "${CMAKE_MATCH_2}")
      set("cost_of_${CMAKE_MATCH_1}" "${ms}")
    endif()
  endforeach()
endif()
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT 120)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(content "")
set(bundle "")
set(bundle_name_so_far "")
set(bundle_ms 0)
# pl_write_entry(<name> <cost ms or "">): an entry that runs the tests `filter`
# selects; with `suites` set, the runner that reports each of them.
macro(pl_write_entry name cost_ms)
  if(suites)
    string(APPEND content "add_test([=[${name}]=] [==[${RUNNER}]==] [==[${TEST_EXECUTABLE}]==]")
    foreach(one IN LISTS suites)
      string(APPEND content " [=[${one}]=]")
    endforeach()
    string(APPEND content ")\n")
  else()
    string(APPEND content "add_test([=[${name}]=] [==[${TEST_EXECUTABLE}]==] [=[--gtest_filter=${filter}]=])\n")
  endif()
  string(APPEND content
    "set_tests_properties([=[${name}]=] PROPERTIES TIMEOUT ${TIMEOUT} SKIP_RETURN_CODE 77 WORKING_DIRECTORY [==[${WORKDIR}]==])\n")
  if(NOT "${cost_ms}" STREQUAL "")
    math(EXPR whole "${cost_ms} / 1000")
    math(EXPR part "${cost_ms} % 1000 + 1000")
    string(SUBSTRING "${part}" 1 3 part)
    string(APPEND content "set_tests_properties([=[${name}]=] PROPERTIES COST ${whole}.${part})\n")
  endif()
endmacro()
macro(pl_flush_bundle)
  list(LENGTH bundle count)
  if(count GREATER 0)
    list(JOIN bundle "+" bundle_name)
    list(JOIN bundle ".*:" filter)
    set(filter "${filter}.*")
    if(count EQUAL 1)
      set(suites "")
      pl_write_entry("${bundle_name}" "")
    else()
      # A suite that crashes is named, and the others still run
      # (testing/run-suites.sh).
      set(suites "${bundle}")
      pl_write_entry("${bundle_name}" "${bundle_ms}")
    endif()
  endif()
  set(bundle "")
  set(bundle_name_so_far "")
  set(bundle_ms 0)
endmacro()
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
    set(ms "${cost_of_${suite}}")
    # Suites of tests that need the kernel's Landlock ("...Confined") keep an
    # entry of their own, so a kernel without it shows that entry skipped rather
    # than hidden in the passes of the suites around it.
    if(ms STREQUAL "" OR ms GREATER_EQUAL PL_SHORT_MS OR suite MATCHES "Confined$")
      set(filter "${suite}.*")
      set(suites "")
      pl_write_entry("${suite}" "")
    else()
      math(EXPR together "${bundle_ms} + ${ms}")
      string(LENGTH "${bundle_name_so_far}+${suite}" name_length)
      if(together GREATER PL_BUNDLE_MS OR name_length GREATER PL_BUNDLE_NAME)
        pl_flush_bundle()
        set(together ${ms})
      endif()
      list(APPEND bundle "${suite}")
      list(JOIN bundle "+" bundle_name_so_far)
      set(bundle_ms ${together})
    endif()
  endif()
endforeach()
pl_flush_bundle()
file(WRITE "${OUT}.new" "${content}")
file(RENAME "${OUT}.new" "${OUT}")
