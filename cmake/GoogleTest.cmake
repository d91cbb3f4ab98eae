# GoogleTest: the installed package natively; built from the Debian source tree when cross-compiling,
# so that the test binaries are device binaries too.
if(CMAKE_CROSSCOMPILING)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # The source tree defines the GTest:: aliases itself.
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# qv_add_test(NAME SOURCES... [LIBS libs...] [PROPERTIES props...] [TEST_PREFIX prefix])
# One test program; each of its tests becomes a ctest case, found when the tests run. The ctest
# names begin with the prefix, by default the program's name and a dot, so that `ctest -R libstd`
# picks an area's tests.
function(qv_add_test name)
  cmake_parse_arguments(ARG "" "TEST_PREFIX" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main Threads::Threads)
  if(NOT ARG_TEST_PREFIX)
    set(ARG_TEST_PREFIX "${name}.")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_PREFIX ${ARG_TEST_PREFIX}
                       PROPERTIES ${ARG_PROPERTIES})
endfunction()
