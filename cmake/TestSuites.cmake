# One GoogleTest suite: an executable named <name> (ending in _tests) built from
# sources ending in _test.cpp, linked with GoogleTest's main, its tests listed
# for CTest.
#
#   gazerelay_add_test_suite(<name>_tests SOURCES <x>_test.cpp...
#                            [LIBRARIES lib...] [DEFINITIONS NAME=value...]
#                            [DEPENDS target...] [TIMEOUT seconds] [POSIX_ONLY]
#                            [PRIVATE_NETWORK]
#                            [PROPERTIES prop value...])
#
# A suite runs on every platform unless it says POSIX_ONLY (it forks, spawns
# processes, uses Unix sockets or reads /proc); the Windows build then leaves
# it out, so nothing else in a suite's folder may name its target: DEFINITIONS
# (for example a program's path, $<TARGET_FILE:...>) and DEPENDS (the programs
# it runs) say it here instead. TIMEOUT is each test's limit (default 30 s);
# PROPERTIES go to every test as well (RESOURCE_LOCK, RUN_SERIAL, ...).
# PRIVATE_NETWORK: the suite binds the relay's port 3491 (see below).

# Listing a suite's tests starts the program; under Wine a fresh prefix can
# take well over GoogleTest's default 5 s for that, so every suite gets a
# minute.
set(GAZERELAY_DISCOVERY_TIMEOUT 60)

# Every test that binds the relay's fixed port 3491 runs in a network
# namespace of its own (tests/support/private_network), so it never meets a
# relay serving on this machine, nor another test: such tests need no lock
# and run in parallel. Where no namespace can be made the launcher exits with
# this status and CTest reports the test as skipped. Under Wine a test is a
# Windows program the launcher cannot wrap; scripts/test-windows runs the
# whole Windows suite in one namespace instead, and these tests take turns
# under the lock.
set(GAZERELAY_PRIVATE_NETWORK ${PROJECT_SOURCE_DIR}/tests/support/private_network)
set(GAZERELAY_NO_PRIVATE_NETWORK 77)
set(RELAY_PORT_LOCK relay_port_3491)

# A plain CTest test (a script, a Python test) that binds port 3491:
#   gazerelay_add_network_test(<name> COMMAND command args... [PROPERTIES prop value...])
function(gazerelay_add_network_test name)
  cmake_parse_arguments(PARSE_ARGV 1 NETWORK "" "" "COMMAND;PROPERTIES")
  if(NETWORK_UNPARSED_ARGUMENTS OR NOT NETWORK_COMMAND)
    message(FATAL_ERROR "gazerelay_add_network_test(${name}): COMMAND ... [PROPERTIES ...]")
  endif()
  if(WIN32)
    message(FATAL_ERROR "gazerelay_add_network_test(${name}): the launcher is POSIX only")
  endif()
  add_test(NAME ${name} COMMAND ${GAZERELAY_PRIVATE_NETWORK} ${NETWORK_COMMAND})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE ${GAZERELAY_NO_PRIVATE_NETWORK}
                       ${NETWORK_PROPERTIES})
endfunction()

function(gazerelay_add_test_suite name)
  cmake_parse_arguments(PARSE_ARGV 1 SUITE "POSIX_ONLY;PRIVATE_NETWORK;NO_PRETTY_VALUES" "TIMEOUT"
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
  add_executable(${name} ${SUITE_SOURCES})
  target_link_libraries(${name} PRIVATE ${SUITE_LIBRARIES} GTest::gtest_main project_warnings)
  # The header-only fixtures (support/patience.h, ...) for every suite.
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(SUITE_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${SUITE_DEFINITIONS})
  endif()
  if(SUITE_DEPENDS)
    add_dependencies(${name} ${SUITE_DEPENDS})
  endif()
  set(network)
  if(SUITE_PRIVATE_NETWORK AND WIN32)
    set(network RESOURCE_LOCK ${RELAY_PORT_LOCK})
  elseif(SUITE_PRIVATE_NETWORK)
    # GoogleTest's discovery runs each test through the target's emulator.
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${GAZERELAY_PRIVATE_NETWORK})
    set(network SKIP_RETURN_CODE ${GAZERELAY_NO_PRIVATE_NETWORK})
  endif()
  # A parameter's printed value would follow its case's name in every line of
  # CTest's output (and widen all of them to the longest), while every
  # parameterised suite here names its cases. (A call that still says
  # NO_PRETTY_VALUES is accepted: it asks for what every suite now gets.)
  gtest_discover_tests(${name} NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT ${GAZERELAY_DISCOVERY_TIMEOUT}
    PROPERTIES TIMEOUT ${SUITE_TIMEOUT} ${network} ${SUITE_PROPERTIES})
endfunction()
