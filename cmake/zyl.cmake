include(GoogleTest)

# zyl_library(<target> SOURCES ... DEPS ...)
# One static library per package folder; the folder is the include root's
# relative path, so code includes "pkg/birpc/endpoint.h".
function(zyl_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# zyl_program(<target> SOURCES ... DEPS ...)
function(zyl_program name)
  if(ZYL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

# zyl_test(<target> SOURCES ... DEPS ... [LOCK name] [TIMEOUT s])
# A GoogleTest binary; each TEST becomes one CTest case. LOCK serialises the
# cases that need a fixed resource (for example port 9092).
function(zyl_test name)
  if(ZYL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "LOCK;TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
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
function(zyl_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()
