# One GoogleTest suite: an executable named <name> (ending in _tests) built from
# sources ending in _test.cpp, linked with GoogleTest's main, its tests listed
# for CTest.
#
#   gazerelay_add_test_suite(<name>_tests SOURCES <x>_test.cpp...
#                            [LIBRARIES lib...] [DEFINITIONS NAME=value...]
#                            [DEPENDS target...] [TIMEOUT seconds] [POSIX_ONLY]
#                            [NO_PRETTY_VALUES] [PROPERTIES prop value...])
#
# A suite runs on every platform unless it says POSIX_ONLY (it forks, spawns
# processes, uses Unix sockets or reads /proc); the Windows build then leaves
# it out, so nothing else in a suite's folder may name its target: DEFINITIONS
# (for example a program's path, $<TARGET_FILE:...>) and DEPENDS (the programs
# it runs) say it here instead. TIMEOUT is each test's limit (default 30 s);
# PROPERTIES go to every test as well (RESOURCE_LOCK, RUN_SERIAL, ...).

# Listing a suite's tests starts the program; under Wine a fresh prefix can
# take well over GoogleTest's default 5 s for that, so every suite gets a
# minute.
set(GAZERELAY_DISCOVERY_TIMEOUT 60)

function(gazerelay_add_test_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 SUITE "POSIX_ONLY;NO_PRETTY_VALUES" "TIMEOUT"
                        "SOURCES;LIBRARIES;DEFINITIONS;DEPENDS;PROPERTIES")
  if(SUITE_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "gazerelay_add_test_suite(${name}): unknown arguments ${SUITE_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT name MATCHES "_tests$")
    message(FATAL_ERROR "gazerelay_add_test_suite(${name}): a test executable's name ends in _tests")
  endif()
  foreach(source IN LISTS SUITE_SOURCES)
    if(NOT source MATCHES "_test\\.cpp$")
      message(FATAL_ERROR "gazerelay_add_test_suite(${name}): a test source's name ends in _test.cpp (${source})")
    endif()
  endforeach()
  if(SUITE_POSIX_ONLY AND WIN32)
    return()
  endif()
  if(NOT SUITE_TIMEOUT)
    set(SUITE_TIMEOUT 30)
  endif()
  set(pretty)
  if(SUITE_NO_PRETTY_VALUES)
    set(pretty NO_PRETTY_VALUES)
  endif()

  add_executable(${name} ${SUITE_SOURCES})
  target_link_libraries(${name} PRIVATE ${SUITE_LIBRARIES} GTest::gtest_main project_warnings)
  if(SUITE_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${SUITE_DEFINITIONS})
  endif()
  if(SUITE_DEPENDS)
    add_dependencies(${name} ${SUITE_DEPENDS})
  endif()
  gtest_discover_tests(${name} ${pretty}
    DISCOVERY_TIMEOUT ${GAZERELAY_DISCOVERY_TIMEOUT}
    PROPERTIES TIMEOUT ${SUITE_TIMEOUT} ${SUITE_PROPERTIES})
endfunction()
