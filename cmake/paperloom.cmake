# Helpers shared by the folders' CMakeLists.

# Build cost. Under the sanitizers most of a source's compile time goes to the
# headers every file includes and to the inline code they instantiate again in
# each file, so the sources are compiled in batches (unity build) and the heavy
# headers are parsed once, into one precompiled header that every library and
# program with the same flags reuses. Each file still compiles on its own (the
# batches only join them), so either switch can be turned off to check that.
option(PAPERLOOM_UNITY "Compile the sources in batches (unity build)" ON)
# Batches are sized by measured cost, not by a number of files: a file of command
# tables costs ten times a file of plain code of the same length. Each batch holds
# sources in path order until their cost (cmake/unity-costs.txt, written by
# scripts/build-cost --unity-costs) reaches the budget, so no batch is far longer
# than the others and none dominates the build's end on two cores, while batches
# stay large enough that the code every file instantiates is compiled few times:
# two library batches of 75 s compiled as one took 132 s, 13% less, and 45 core
# tests as one batch 117 s against 132 s in two. At two minutes the sanitizer
# build has about twenty batches, ten for each core, and a compiler needs up to
# 3 GB.
set(PAPERLOOM_UNITY_BUDGET 120 CACHE STRING "Compile seconds per unity batch (as measured on two cores)")
set(PAPERLOOM_UNITY_BATCH 0 CACHE STRING "At most this many sources per unity batch (0: as the budget allows)")
option(PAPERLOOM_PCH "Precompile the heavy common headers" ON)

# The measured costs: "MS PATH" lines, and "rate KIND [FOLDER] MS" for the cost per
# KiB of a source not in the table (kind "test" for *_test.cc files, "lib" for the
# others), in that folder or anywhere.
set(PL_UNITY_RATE_lib 350)
set(PL_UNITY_RATE_test 280)
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/unity-costs.txt")
  file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/unity-costs.txt" pl_cost_lines REGEX "^[0-9a-z]")
  foreach(line IN LISTS pl_cost_lines)
    if(line MATCHES "^rate ([a-z]+) ([0-9]+)$")
      set(PL_UNITY_RATE_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
    elseif(line MATCHES "^rate ([a-z]+) ([^ ]+) ([0-9]+)$")
      set("PL_UNITY_RATE_${CMAKE_MATCH_1}_${CMAKE_MATCH_2}" ${CMAKE_MATCH_3})
    elseif(line MATCHES "^([0-9]+) (.+)$")
      set("PL_UNITY_COST_${CMAKE_MATCH_2}" ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/unity-costs.txt")
endif()

# Headers that most sources include: the standard library, nlohmann/json, fmt.
# Boost.Asio and spdlog are left out on purpose: only a handful of sources use
# them and every source would pay for loading a larger header.
set(PL_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <span> <sstream> <string>
  <string_view> <unordered_map> <utility> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)
set(PL_TEST_PCH_HEADERS ${PL_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)

# Test code is compiled without optimisation under the sanitizers. Optimising the
# expansions of GoogleTest's macros and matchers was three quarters of the
# sanitizer build's time, while the tests spend their run time in the libraries,
# which stay optimised. The checks are the same at either level. The tests'
# precompiled header gets the same options, or the compiler would refuse it.
# The test code itself is also built without the undefined-behaviour checks
# (AddressSanitizer stays): at -O0 they are a third of a test batch's compile
# time (131 s against 83 s for the largest), and they would check the tests'
# own arithmetic, while the code under test keeps every check.
function(pl_test_code_options target)
  if(PAPERLOOM_SANITIZE)
    target_compile_options(${target} PRIVATE -O0 -fno-sanitize=undefined)
  endif()
endfunction()

# pl_precompile(<target> LIBRARY|TEST): every target of a kind reuses one header.
# The libraries' header is built by the first library (paperloom_core); the tests'
# header, which adds GoogleTest, by a stub target of its own, since the test
# helper library and the test programs link one another.
function(pl_precompile target kind)
  if(kind STREQUAL "TEST")
    pl_test_code_options(${target})
  endif()
  if(NOT PAPERLOOM_PCH)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY PL_PCH_OWNER_${kind})
  if(NOT owner AND kind STREQUAL "TEST")
    set(owner paperloom_test_pch)
    set(stub "${CMAKE_BINARY_DIR}/paperloom_test_pch.cc")
    file(CONFIGURE OUTPUT "${stub}" CONTENT "// Builds the tests' precompiled header.\n")
    add_library(${owner} OBJECT "${stub}")
    pl_test_code_options(${owner})
    target_link_libraries(${owner} PRIVATE paperloom_core GTest::gtest GTest::gmock)
    target_precompile_headers(${owner} PRIVATE ${PL_TEST_PCH_HEADERS})
    set_property(GLOBAL PROPERTY PL_PCH_OWNER_${kind} ${owner})
  endif()
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${PL_PCH_HEADERS})
    set_property(GLOBAL PROPERTY PL_PCH_OWNER_${kind} ${target})
  endif()
endfunction()

# Collects the sources of a folder tree: everything ending in .cc except the tests,
# which pl_collect_tests picks up. New files need no CMake edit.
function(pl_collect_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${dir}/*.cc")
  list(FILTER all EXCLUDE REGEX "_test\\.cc$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

function(pl_collect_tests out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${dir}/*_test.cc")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# One test executable per area.
# pl_leak_suppressions(<target>): the leak checker's list of libraries whose
# process-long caches are not leaks (testing/lsan_suppressions.cc).
function(pl_leak_suppressions target)
  set(source "${PROJECT_SOURCE_DIR}/testing/lsan_suppressions.cc")
  set_source_files_properties("${source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE "${source}")
endfunction()

function(pl_add_test_binary name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  pl_leak_suppressions(${name})
  # A main of our own (testing/gtest_main.cc): a filter that selects no test fails the run.
  set(main "${PROJECT_SOURCE_DIR}/testing/gtest_main.cc")
  set_source_files_properties("${main}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${name} PRIVATE "${main}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock)
  if(PAPERLOOM_SANITIZE)
    # LeakSanitizer's scan at exit crashes on JavaScriptCore's threads when the
    # library was opened with dlopen; loaded with the test program, it does not.
    # The citation engine's dlopen then finds it already there.
    target_link_libraries(${name} PRIVATE PkgConfig::JSC)
  endif()
  pl_precompile(${name} TEST)
  pl_unity(${name})
  pl_test_suites(${name})
endfunction()

# One CTest entry per test suite, short suites a few to an entry (see
# cmake/pl_list_suites.cmake), listed when the
# program is built so that building never runs a test.
function(pl_test_suites name)
  set(suites "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -DTEST_EXECUTABLE=$<TARGET_FILE:${name}> "-DOUT=${suites}"
      "-DRUNNER=${PROJECT_SOURCE_DIR}/testing/run-suites.sh"
      "-DWORKDIR=${CMAKE_BINARY_DIR}" -DTIMEOUT=600
      "-DCOSTS=${PROJECT_SOURCE_DIR}/testing/ctest-costs.txt" -P "${PROJECT_SOURCE_DIR}/cmake/pl_list_suites.cmake"
    VERBATIM)
  file(WRITE "${include_file}"
    "if(EXISTS [==[${suites}]==])\n"
    "  include([==[${suites}]==])\n"
    "else()\n"
    "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# pl_unity(<target>): compiles the target's own sources in batches. The batch files
# include each source by its path from the repository root, not by an absolute
# path as CMake's own unity build does, so a clone in another folder produces the
# same files and reuses the compiler cache. Sources with properties of their own
# (definitions, options) and generated sources are compiled alone. A batch closes
# when the next source would take it past PAPERLOOM_UNITY_BUDGET (see above).
function(pl_unity target)
  if(NOT PAPERLOOM_UNITY)
    return()
  endif()
  math(EXPR budget "${PAPERLOOM_UNITY_BUDGET} * 1000")
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(batchable "")
  foreach(src IN LISTS sources)
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${source_dir}")
    string(FIND "${abs}" "${PROJECT_SOURCE_DIR}/" in_tree)
    string(FIND "${abs}" "${PROJECT_BINARY_DIR}/" generated)
    if(NOT abs MATCHES "\\.cc$" OR NOT in_tree EQUAL 0 OR generated EQUAL 0)
      continue()
    endif()
    get_source_file_property(defs "${src}" COMPILE_DEFINITIONS)
    get_source_file_property(opts "${src}" COMPILE_OPTIONS)
    get_source_file_property(alone "${src}" SKIP_UNITY_BUILD_INCLUSION)
    if(defs OR opts OR alone)
      continue()
    endif()
    list(APPEND batchable "${abs}")
  endforeach()
  list(SORT batchable)
  list(LENGTH batchable count)
  if(count LESS 2)
    return()
  endif()
  set(index 0)
  set(in_batch 0)
  set(cost 0)
  set(content "")
  set(batches "")
  foreach(abs IN LISTS batchable)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
    if(DEFINED "PL_UNITY_COST_${rel}")
      set(this "${PL_UNITY_COST_${rel}}")
    else()
      set(kind lib)
      if(rel MATCHES "_test\\.cc$")
        set(kind test)
      endif()
      get_filename_component(folder "${rel}" DIRECTORY)
      set(rate "${PL_UNITY_RATE_${kind}}")
      if(DEFINED "PL_UNITY_RATE_${kind}_${folder}")
        set(rate "${PL_UNITY_RATE_${kind}_${folder}}")
      endif()
      file(SIZE "${abs}" bytes)
      math(EXPR this "${bytes} * ${rate} / 1024")
    endif()
    math(EXPR with "${cost} + ${this}")
    if(in_batch GREATER 0 AND (with GREATER budget OR (PAPERLOOM_UNITY_BATCH GREATER 0 AND in_batch EQUAL PAPERLOOM_UNITY_BATCH)))
      pl_unity_write_batch()
      set(with ${this})
    endif()
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR in_batch "${in_batch} + 1")
    set(cost ${with})
    set_source_files_properties("${abs}" TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  pl_unity_write_batch()
  target_sources(${target} PRIVATE ${batches})
endfunction()

# Part of pl_unity: writes the open batch (its variables are the caller's).
macro(pl_unity_write_batch)
  if(in_batch GREATER 0)
    set(out "${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cc")
    file(WRITE "${out}.in" "// Generated: a batch of ${target}'s sources.\n${content}")
    configure_file("${out}.in" "${out}" COPYONLY)
    list(APPEND batches "${out}")
    math(EXPR index "${index} + 1")
    set(in_batch 0)
    set(cost 0)
    set(content "")
  endif()
endmacro()
