# Helpers every folder's CMakeLists.txt uses.

set(VELTRANE_ROOT ${CMAKE_SOURCE_DIR})
set(VELTRANE_SHARED_DATA ${CMAKE_SOURCE_DIR}/../shared/data CACHE PATH "Conformance suites and benchmark corpora")

# Each library's sources are compiled in batches of VELTRANE_UNITY_BATCH files, one compile per
# batch: the headers every source of a folder includes are then read once a batch instead of once
# a file (about half of a source's compile time), which halves a build from scratch. Editing one
# source recompiles its batch; -DVELTRANE_UNITY=OFF compiles each source alone. File-local names
# (anonymous namespaces, statics) must differ between the sources of one library.
option(VELTRANE_UNITY "Compile each library's sources in batches" ON)
set(VELTRANE_UNITY_BATCH 8 CACHE STRING "Sources per batch of a library when VELTRANE_UNITY is on")
if(VELTRANE_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A batch puts one source's file-local types beside another's classes.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# veltrane_library(NAME SOURCES... [DEPS targets...]) — one static library per folder. Headers are
# included from the tree's root ("kit/QVConfig.h") or, for the platform layers, from platform/
# ("ns/Value.h").
function(veltrane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(VELTRANE_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELTRANE_UNITY_BATCH})
  endif()
  target_include_directories(${name} PUBLIC ${VELTRANE_ROOT} ${VELTRANE_ROOT}/platform)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# How long the test binaries that run longest take whole, in seconds, measured eight at a time on
# a busy 8-core machine (only their ratios matter). CTest splits such a binary into shards of about
# VELTRANE_TEST_SHARD_SECONDS (gtest's own sharding) and starts the longest first, so a parallel
# run neither ends waiting for one binary nor leaves a core idle while a shard waits on a server.
# A binary not named here runs as one test.
set(VELTRANE_TEST_SECONDS
  http_tests=190 app_tests=110 kitnet_tests=100 exchange_tests=90 tagmanager_tests=60 more_tests=50
  net_tests=30 analytics_legacy_tests=27 kit_tests=20 cd_tests=18 timetable_tests=16 ns_tests=15
  crawl_tests=100 cg_tests=15 exams_tests=14 analytics_v3_tests=14 dev_tests=13 sec_tests=12 icloud_tests=12
  storetable_tests=70 kitui_tests=20 infobanner_tests=15 appmodel_tests=11)
# Small shards keep each one far inside its time-out on two cores shared with a full load, where a
# shard runs some forty times longer than measured above.
set(VELTRANE_TEST_SHARD_SECONDS 10)
# Only ends a run that hangs: a shard that is merely slow on a loaded machine finishes well inside it.
set(VELTRANE_TEST_TIMEOUT_SECONDS 1200)

# veltrane_test(NAME [NO_MAIN] SOURCES... DEPS targets...) — one GoogleTest binary per library. CTest
# runs it whole, in one process (or a few shards, see above), so a case that leaves process-wide
# state behind fails the cases after it instead of going unnoticed. NO_MAIN leaves main() to the
# test's own sources.
function(veltrane_test name)
  cmake_parse_arguments(ARG "NO_MAIN" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} veltrane_testsupport GTest::gtest GTest::gmock)
  if(NOT ARG_NO_MAIN)
    target_link_libraries(${name} PRIVATE veltrane_testmain)
  endif()
  target_compile_definitions(${name} PRIVATE
    VELTRANE_SOURCE_DIR="${VELTRANE_ROOT}"
    VELTRANE_SHARED_DATA="${VELTRANE_SHARED_DATA}"
    VELTRANE_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # The cases' own code is compiled without optimisation: they spend their time in the libraries
  # and waiting on servers, and optimising the expanded assertions was a third of a test file's
  # compile.
  target_compile_options(${name} PRIVATE -O0)
  if(VELTRANE_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VELTRANE_UNITY_BATCH})
  endif()
  set(seconds 1)
  foreach(entry ${VELTRANE_TEST_SECONDS})
    if(entry MATCHES "^${name}=([0-9]+)$")
      set(seconds ${CMAKE_MATCH_1})
    endif()
  endforeach()
  math(EXPR shards "(${seconds} + ${VELTRANE_TEST_SHARD_SECONDS} - 1) / ${VELTRANE_TEST_SHARD_SECONDS}")
  math(EXPR cost "${seconds} / ${shards}")
  foreach(index RANGE 1 ${shards})
    # A closed network: no test asks the machine's name server, which may answer at once or never.
    set(environment TZ=UTC LC_ALL=C.UTF-8 VELTRANE_CLOSED_NETWORK=1)
    if(shards EQUAL 1)
      set(test ${name})
    else()
      set(test ${name}/shard-${index}-of-${shards})
      math(EXPR shard "${index} - 1")
      list(APPEND environment GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${shard})
    endif()
    add_test(NAME ${test} COMMAND ${name})
    set_property(TEST ${test} PROPERTY ENVIRONMENT ${environment})
    set_property(TEST ${test} PROPERTY COST ${cost})
    set_property(TEST ${test} PROPERTY TIMEOUT ${VELTRANE_TEST_TIMEOUT_SECONDS})
  endforeach()
endfunction()

# veltrane_benchmark(NAME SOURCES... DEPS targets...)
function(veltrane_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} veltrane_benchsupport benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE
    VELTRANE_SOURCE_DIR="${VELTRANE_ROOT}"
    VELTRANE_SHARED_DATA="${VELTRANE_SHARED_DATA}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# veltrane_fuzzer(NAME SOURCES... DEPS targets...) — a libFuzzer target; its seeds live in
# fuzz/corpus/NAME/.
function(veltrane_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${VELTRANE_ROOT}/fuzz/FuzzLeakSuppressions.cpp)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_include_directories(${name} PRIVATE ${VELTRANE_ROOT}/platform)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  set_property(GLOBAL APPEND PROPERTY VELTRANE_FUZZERS ${name})
endfunction()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
function(veltrane_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
