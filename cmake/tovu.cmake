# Shared build helpers.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
# The one way libcurl is found: every user links CURL::libcurl.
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
    # bounds (a known false positive); keep them visible, not fatal.
    list(APPEND TOVU_WARNINGS -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=restrict)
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
  # nlohmann-json is most of the compile time of the files that use it.
  list(LENGTH A_SOURCES n_sources)
  if("nlohmann_json::nlohmann_json" IN_LIST A_DEPS AND n_sources GREATER 1 AND NOT TOVU_FUZZ)
    target_precompile_headers(${name} PRIVATE <nlohmann/json.hpp>)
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
  list(LENGTH A_SOURCES n_sources)
  if(n_sources GREATER 1)
    # GoogleTest and nlohmann-json dominate the compile time of test files.
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <nlohmann/json.hpp>)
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

set(TOVU_FUZZ_SECONDS 15 CACHE STRING "seconds each fuzz target runs under ctest")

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
