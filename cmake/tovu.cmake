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

# tovu_test(name SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary
# registered with CTest; tests run from the folder of their sources so
# fixtures in testdata/ are found by relative path.
function(tovu_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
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
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}")
  endif()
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
