# Shared build helpers.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# With precompiled headers, every target compiles with -pthread and
# _LARGEFILE64_SOURCE, as the GTK, WebKit and GMime packages ask of their
# users anyway: a precompiled header fits only files compiled with the
# flags it was made with. (FindThreads adds no -pthread where the C library
# has the threads.)
if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  add_compile_options(-pthread)
  add_compile_definitions(_LARGEFILE64_SOURCE)
endif()
find_package(GTest REQUIRED)
# libcurl is found for its headers and loaded by core_curl (core/curl),
# which every user links in place of CURL::libcurl.
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

set(TOVU_WARNINGS -Wall -Wextra)
# Our own code builds with warnings as errors; turn it off only to try a
# compiler this tree was not built with.
# The fuzz build (clang, sanitisers) compiles the same sources; the GCC
# build is the one that holds them to no warnings.
option(TOVU_WERROR "treat warnings in our own code as errors" ON)
if(TOVU_WERROR AND NOT TOVU_FUZZ)
  list(APPEND TOVU_WARNINGS -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # GCC 12 reports std::string copies inlined from libstdc++ as out of
    # bounds, and a std::optional inlined at -O2 as maybe uninitialized
    # (known false positives); keep them visible, not fatal.
    list(APPEND TOVU_WARNINGS -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=restrict
         -Wno-error=maybe-uninitialized)
  endif()
endif()

# tovu_library(name SOURCES ... DEPS ...): one library per folder, public
# headers under include/.
function(tovu_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${TOVU_WARNINGS})
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
  # nlohmann-json is most of the compile time of the files that use it;
  # the others are faster without loading it.
  _tovu_json_sources(json_sources other_sources ${A_SOURCES})
  if(json_sources)
    _tovu_reuse_pch(${name} tovu_library_pch)
    set_source_files_properties(${other_sources} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# Three precompiled headers for the whole tree, each built once:
# GoogleTest and the standard headers for test files, the same with
# nlohmann-json for the tests whose files use it, and nlohmann-json for the
# library files that use it. Parsing GoogleTest is most of a test file's
# compile, and a header per target cost a compile of it per target; yet
# loading a header costs too (more the larger it is), so nlohmann-json is
# only loaded where a file names it. A build configured with
# CMAKE_DISABLE_PRECOMPILE_HEADERS (so a shared compiler cache hits across
# trees) simply does without.
set(TOVU_PCH_STD <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set> <sstream>
  <string> <string_view> <thread> <variant> <vector>)

# Flags for a test's own files only; CI builds them at -O0 (scripts/test):
# what is under test is the libraries, which keep the build type's -O1,
# and a test file is mostly GoogleTest's macros, whose optimisation is a
# fifth or more of its compile.
set(TOVU_TEST_OPTIMIZE "" CACHE STRING "flags for tests' own files, after the build type's (e.g. -O0)")

# A test binary's files compile as one unit (in batches): most of a test
# file's compile is instantiating GoogleTest's and nlohmann-json's
# templates, which its sibling files then share instead of repeating; four
# files of one binary cost about 40% of their separate compiles. A test
# file therefore keeps its file-local names distinct from its siblings'.
option(TOVU_UNITY_TESTS "compile each test binary's files as one unit" ON)
set(TOVU_UNITY_BATCH 8 CACHE STRING "test files per unit when TOVU_UNITY_TESTS is on")

function(_tovu_pch_target name)
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/pch.cpp)
  target_compile_options(${name} PRIVATE ${TOVU_WARNINGS} ${ARGN})
endfunction()

# Splits source files into those that include nlohmann-json or a json
# header of ours, and the others. Only a guess at what the compiler will
# read: a wrong guess costs time, never a wrong build.
function(_tovu_json_sources json_out other_out)
  set(json "")
  set(other "")
  foreach(src IN LISTS ARGN)
    get_filename_component(path ${src} ABSOLUTE)
    set(hit "")
    if(EXISTS ${path})
      file(STRINGS ${path} hit REGEX "nlohmann|#include .*json" LIMIT_COUNT 1)
    endif()
    if(hit)
      list(APPEND json ${src})
    else()
      list(APPEND other ${src})
    endif()
  endforeach()
  set(${json_out} "${json}" PARENT_SCOPE)
  set(${other_out} "${other}" PARENT_SCOPE)
endfunction()

function(_tovu_reuse_pch name pch)
  if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
    target_precompile_headers(${name} REUSE_FROM ${pch})
    # A target whose flags differ from the header's (a package's own
    # defines) cannot use it: the compiler then reads the headers as text,
    # which is slower but right, so that is no error.
    target_compile_options(${name} PRIVATE -Wno-error=invalid-pch)
  endif()
endfunction()

include(GoogleTest)

# tovu_test(name SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s]
#           [FIXTURES ...] [ENVIRONMENT NAME=VALUE ...] [WHOLE]):
# a GoogleTest binary registered with CTest, the one way tests are
# registered. Tests run from the folder of their sources so fixtures in
# testdata/ are found by relative path.
#
# Each case becomes a CTest test of its own, named name.Suite.Case (listed
# when ctest starts, so a new case needs no reconfigure). The cases of one binary share temporary
# paths, ports and services, so they hold one lock and never run at once
# with each other; different binaries still run in parallel. WHOLE keeps
# the binary as one CTest test, for a suite whose per-process set-up (two
# programs, a mail server) would otherwise be repeated for every case.
# LABELS, TIMEOUT (per case), FIXTURES (FIXTURES_REQUIRED) and ENVIRONMENT
# apply to every case; tovu_test_properties() adds to them later in the
# same folder file.
function(tovu_test name)
  cmake_parse_arguments(A "WHOLE" "TIMEOUT" "SOURCES;DEPS;LABELS;FIXTURES;ENVIRONMENT" ${ARGN})
  if(TOVU_FUZZ)
    # The fuzz build makes only fuzz targets; a test target still exists
    # (so folder files may adjust it) but is never built or run there.
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TOVU_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_options(${name} PRIVATE ${TOVU_TEST_OPTIMIZE})
  if(TOVU_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TOVU_UNITY_BATCH})
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # A fixture in a file's anonymous namespace is only "in a header" to
      # GCC because the unit includes the file.
      target_compile_options(${name} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
  _tovu_json_sources(json_sources other_sources ${A_SOURCES})
  if(json_sources)
    _tovu_reuse_pch(${name} tovu_test_json_pch)
  else()
    _tovu_reuse_pch(${name} tovu_test_pch)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_target_properties(${name} PROPERTIES TOVU_TEST_TIMEOUT ${A_TIMEOUT} TOVU_TEST_WHOLE "${A_WHOLE}")
  set_property(TARGET ${name} PROPERTY TOVU_TEST_LABELS ${A_LABELS})
  set_property(TARGET ${name} PROPERTY TOVU_TEST_FIXTURES ${A_FIXTURES})
  set_property(TARGET ${name} PROPERTY TOVU_TEST_ENVIRONMENT ${A_ENVIRONMENT})
  # Registered once the folder file is read, so tovu_test_properties()
  # calls after this one still count.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _tovu_register_test [[${name}]])")
endfunction()

# tovu_test_properties(name [LABELS ...] [TIMEOUT s] [FIXTURES ...]
#                      [ENVIRONMENT ...] [WHOLE]): adds to a tovu_test's
# settings (lists are appended), for a folder file that learns them after
# declaring the test. set_tests_properties() cannot name a tovu_test: its
# CTest tests are the cases, known only when ctest starts.
function(tovu_test_properties name)
  cmake_parse_arguments(A "WHOLE" "TIMEOUT" "LABELS;FIXTURES;ENVIRONMENT" ${ARGN})
  if(TOVU_FUZZ OR NOT TARGET ${name})
    return()
  endif()
  if(A_TIMEOUT)
    set_property(TARGET ${name} PROPERTY TOVU_TEST_TIMEOUT ${A_TIMEOUT})
  endif()
  if(A_WHOLE)
    set_property(TARGET ${name} PROPERTY TOVU_TEST_WHOLE TRUE)
  endif()
  foreach(key LABELS FIXTURES ENVIRONMENT)
    if(A_${key})
      set_property(TARGET ${name} APPEND PROPERTY TOVU_TEST_${key} ${A_${key}})
    endif()
  endforeach()
endfunction()

function(_tovu_register_test name)
  foreach(key TIMEOUT WHOLE LABELS FIXTURES ENVIRONMENT)
    get_target_property(${key} ${name} TOVU_TEST_${key})
    if(NOT ${key})
      set(${key} "")
    endif()
  endforeach()
  if(WHOLE)
    add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${TIMEOUT}
      LABELS "${LABELS}" FIXTURES_REQUIRED "${FIXTURES}" ENVIRONMENT "${ENVIRONMENT}")
    return()
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    # "binary.Suite.Case": names stay unique across binaries, and
    # `ctest -R binary` still picks one binary's cases.
    TEST_PREFIX ${name}.
    # A parameter's value is printed as bytes (with addresses in them):
    # its case name alone names the test.
    NO_PRETTY_VALUES
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_cases
    PROPERTIES RESOURCE_LOCK ${name} TIMEOUT ${TIMEOUT})
  # List values cannot pass through gtest_discover_tests' PROPERTIES (it
  # splits them), so a second file, read right after the discovered cases,
  # sets them on each case.
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(GENERATE OUTPUT ${props} CONTENT
"foreach(case IN LISTS ${name}_cases)
  set_tests_properties(\"\${case}\" PROPERTIES
    LABELS [==[${LABELS}]==]
    FIXTURES_REQUIRED [==[${FIXTURES}]==]
    ENVIRONMENT [==[${ENVIRONMENT}]==])
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

# In a fuzz build (clang, TOVU_FUZZ=ON) every library is instrumented for
# coverage and only the fuzz targets and their CTest runs are made.
if(TOVU_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(NOT CMAKE_DISABLE_PRECOMPILE_HEADERS)
  _tovu_pch_target(tovu_library_pch)
  target_link_libraries(tovu_library_pch PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
  target_precompile_headers(tovu_library_pch PRIVATE <nlohmann/json.hpp> ${TOVU_PCH_STD})
  if(NOT TOVU_FUZZ)
    _tovu_pch_target(tovu_test_pch ${TOVU_TEST_OPTIMIZE})
    target_link_libraries(tovu_test_pch PRIVATE GTest::gtest Threads::Threads)
    target_precompile_headers(tovu_test_pch PRIVATE <gtest/gtest.h> ${TOVU_PCH_STD})
    _tovu_pch_target(tovu_test_json_pch ${TOVU_TEST_OPTIMIZE})
    target_link_libraries(tovu_test_json_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json Threads::Threads)
    target_precompile_headers(tovu_test_json_pch PRIVATE <gtest/gtest.h> <nlohmann/json.hpp> ${TOVU_PCH_STD})
  endif()
endif()

set(TOVU_FUZZ_SECONDS 10 CACHE STRING "seconds each fuzz target runs under ctest")

# tovu_fuzz(name SOURCES ... DEPS ... CORPUS dir): a libFuzzer target run for
# a bounded time over its seed corpus (copied, so runs never grow the repo).
function(tovu_fuzz name)
  cmake_parse_arguments(A "" "CORPUS" "SOURCES;DEPS" ${ARGN})
  if(NOT TOVU_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_DEPS} -fsanitize=fuzzer)
  if(NOT TARGET fuzz_targets)
    add_custom_target(fuzz_targets)
  endif()
  add_dependencies(fuzz_targets ${name})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.corpus)
  add_test(NAME ${name}
    COMMAND sh -c "rm -rf '${work}' && mkdir -p '${work}' && cp -r '${A_CORPUS}'/. '${work}'/ && exec '$<TARGET_FILE:${name}>' -max_total_time=${TOVU_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 '${work}'")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
