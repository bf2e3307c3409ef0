# Provides GTest::gtest, GTest::gtest_main, GTest::gmock and GTest::gmock_main.
#
# Natively they come from Debian's packaged GoogleTest. Debian packages no
# GoogleTest for MinGW, so a cross build compiles Debian's GoogleTest sources
# (package googletest, /usr/src/googletest) as part of the build instead.

if(CMAKE_CROSSCOMPILING)
  set(GAZERELAY_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH
      "GoogleTest sources compiled into a cross build")
  if(NOT EXISTS ${GAZERELAY_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "A cross build needs the GoogleTest sources in "
                        "${GAZERELAY_GOOGLETEST_SOURCE} (Debian package googletest).")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # Their warnings are not ours to fix, and their tests are not ours to run.
  add_subdirectory(${GAZERELAY_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()
