# Helpers every folder's CMakeLists.txt uses.

set(VELTRANE_ROOT ${CMAKE_SOURCE_DIR})
set(VELTRANE_SHARED_DATA ${CMAKE_SOURCE_DIR}/../shared/data CACHE PATH "Conformance suites and benchmark corpora")

# veltrane_library(NAME SOURCES... [DEPS targets...]) — one static library per folder. Headers are
# included from the tree's root ("kit/QVConfig.h") or, for the platform layers, from platform/
# ("ns/Value.h").
function(veltrane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${VELTRANE_ROOT} ${VELTRANE_ROOT}/platform)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# veltrane_test(NAME [NO_MAIN] SOURCES... DEPS targets...) — one GoogleTest binary per library; each
# case runs in its own process, so the system's process-wide singletons never leak from one case to
# another. NO_MAIN leaves main() to the test's own sources.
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
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TZ=UTC;LC_ALL=C.UTF-8" TIMEOUT 120)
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
