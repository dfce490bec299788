include(GoogleTest)

# zyl_library(<target> SOURCES ... DEPS ...)
# One static library per package folder; the folder is the include root's
# relative path, so code includes "pkg/birpc/endpoint.h".
function(zyl_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  zyl_fuzz_coverage(${name})
endfunction()

# In a fuzzing tree, the libraries of the folders the fuzz targets exercise
# (ZYL_FUZZ_COVERED) carry the fuzzer's coverage; the rest of the tree is
# built as the sanitizer tree always is.
function(zyl_fuzz_coverage name)
  if(NOT ZYL_FUZZ)
    return()
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "${ZYL_FUZZ_COVERED}")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# zyl_program(<target> SOURCES ... DEPS ...)
function(zyl_program name)
  if(ZYL_FUZZ_ONLY)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

# GoogleTest's headers, parsed once per tree for all test units. GCC takes a
# precompiled header only in a unit compiled alike, with at least the macros
# it was made with: this one is made with the tree's own flags, as a
# position-independent executable's unit with -pthread, as every test unit
# is (some of their dependencies add -pthread, others do not).
if(NOT ZYL_FUZZ_ONLY)
  add_library(zyl_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
  set_target_properties(zyl_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(zyl_test_pch PRIVATE -fPIE -pthread)
  target_link_libraries(zyl_test_pch PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(zyl_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endif()

# zyl_test(<target> SOURCES ... DEPS ... [LOCK name] [TIMEOUT s])
# A GoogleTest binary; each TEST becomes one CTest case. LOCK serialises the
# cases that need a fixed resource (for example port 9092).
function(zyl_test name)
  if(ZYL_FUZZ_ONLY)
    return()
  endif()
  cmake_parse_arguments(A "" "LOCK;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE -pthread)
  target_precompile_headers(${name} REUSE_FROM zyl_test_pch)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # COST: CTest starts costlier cases first; a clean clone has no timing
  # history, so the time-out (long only for the long end-to-end binaries)
  # stands in for it and keeps the slowest cases off the end of a run.
  set(props TIMEOUT ${A_TIMEOUT} COST ${A_TIMEOUT})
  if(A_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# zyl_fuzz(<target> SOURCES ... DEPS ...)
# A libFuzzer target (ZYL_FUZZ trees only); its seed corpus, dictionary and
# regression inputs stay in its folder, where scripts/fuzz.sh finds them.
# Its own sources carry the fuzzer's coverage.
function(zyl_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
