# liblsl, the Lab Streaming Layer library, for gaze-engine's lsl source and
# its tests. No registry here carries it, so it comes one of two ways:
#   - GAZERELAY_LSL_SOURCE (cache entry or environment variable): the path of
#     liblsl's release archive; it is checked against its SHA256, built static
#     inside this build tree with this build's compilers and flags (the
#     sanitizers then see liblsl's threads too) and only when something links it;
#   - otherwise an installed liblsl that find_package(LSL) finds.
# Without either, LSL is off: the engine still builds and says so when asked
# for LSL.
#
# Gives GAZERELAY_HAVE_LSL and, when it is on, the target gazerelay_lsl;
# GAZERELAY_LSL_BUNDLED when liblsl is built into the programs from the archive.

set(GAZERELAY_LSL_SOURCE "" CACHE FILEPATH
    "liblsl's release archive (liblsl-1.16.2.tar.gz) to build LSL support from")
# The environment variable also turns LSL on in a build tree configured without it.
if(NOT GAZERELAY_LSL_SOURCE AND NOT "$ENV{GAZERELAY_LSL_SOURCE}" STREQUAL "")
  set(GAZERELAY_LSL_SOURCE "$ENV{GAZERELAY_LSL_SOURCE}" CACHE FILEPATH
      "liblsl's release archive (liblsl-1.16.2.tar.gz) to build LSL support from" FORCE)
endif()
set(GAZERELAY_LSL_SHA256 93c98278ac37fa69a311d74d7ed7bf9368007106b4f26a42f1becf86a42373ed)

set(GAZERELAY_HAVE_LSL OFF)
set(GAZERELAY_LSL_BUNDLED OFF)
if(GAZERELAY_LSL_SOURCE)
  if(NOT EXISTS "${GAZERELAY_LSL_SOURCE}")
    message(FATAL_ERROR "GAZERELAY_LSL_SOURCE: no file at ${GAZERELAY_LSL_SOURCE}")
  endif()
  include(ExternalProject)
  set(lsl_prefix "${CMAKE_BINARY_DIR}/third_party/liblsl")
  set(lsl_library "${lsl_prefix}/lib/${CMAKE_STATIC_LIBRARY_PREFIX}lsl${CMAKE_STATIC_LIBRARY_SUFFIX}")
  set(lsl_c_flags "${CMAKE_C_FLAGS}")
  set(lsl_cxx_flags "${CMAKE_CXX_FLAGS}")
  # UndefinedBehaviorSanitizer's vptr check needs the type information of
  # every polymorphic class it meets, which liblsl's bundled serialisation
  # code declares but never defines.
  if(CMAKE_CXX_FLAGS MATCHES "fsanitize=[^ ]*undefined")
    string(APPEND lsl_c_flags " -fno-sanitize=vptr,function")
    string(APPEND lsl_cxx_flags " -fno-sanitize=vptr,function")
  endif()
  set(lsl_args
      -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
      -DCMAKE_INSTALL_LIBDIR=lib
      -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
      -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
      -DCMAKE_CXX_COMPILER=${CMAKE_CXX_COMPILER}
      "-DCMAKE_C_FLAGS=${lsl_c_flags}"
      "-DCMAKE_CXX_FLAGS=${lsl_cxx_flags}"
      "-DCMAKE_EXE_LINKER_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
      "-DCMAKE_SHARED_LINKER_FLAGS=${CMAKE_SHARED_LINKER_FLAGS}"
      -DLSL_BUILD_STATIC=ON
      # Link-time optimisation would leave compiler-specific objects in the
      # archive; the engine is not built with it.
      -DLSL_OPTIMIZATIONS=OFF)
  if(CMAKE_TOOLCHAIN_FILE)
    list(APPEND lsl_args -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE})
  endif()
  if(CMAKE_CXX_COMPILER_LAUNCHER)
    list(APPEND lsl_args -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
         -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER})
  endif()
  ExternalProject_Add(liblsl_build
    URL "${GAZERELAY_LSL_SOURCE}"
    URL_HASH SHA256=${GAZERELAY_LSL_SHA256}
    DOWNLOAD_EXTRACT_TIMESTAMP TRUE
    PREFIX "${CMAKE_BINARY_DIR}/third_party/liblsl-build"
    INSTALL_DIR "${lsl_prefix}"
    CMAKE_ARGS ${lsl_args}
    BUILD_BYPRODUCTS "${lsl_library}"
    EXCLUDE_FROM_ALL TRUE
    LOG_CONFIGURE TRUE
    LOG_BUILD TRUE
    LOG_INSTALL TRUE
    LOG_OUTPUT_ON_FAILURE TRUE)
  # The headers appear when liblsl is built; the target must name them before.
  file(MAKE_DIRECTORY "${lsl_prefix}/include")
  find_package(Threads REQUIRED)
  add_library(gazerelay_lsl STATIC IMPORTED GLOBAL)
  set_target_properties(gazerelay_lsl PROPERTIES
    IMPORTED_LOCATION "${lsl_library}"
    INTERFACE_INCLUDE_DIRECTORIES "${lsl_prefix}/include"
    INTERFACE_COMPILE_DEFINITIONS LIBLSL_STATIC)
  if(WIN32)
    target_link_libraries(gazerelay_lsl INTERFACE iphlpapi winmm mswsock ws2_32 Threads::Threads)
  else()
    target_link_libraries(gazerelay_lsl INTERFACE Threads::Threads)
  endif()
  add_dependencies(gazerelay_lsl liblsl_build)
  # liblsl's C++ header frees its C handles through function pointers of a
  # type that differs from the functions' own in name only; clang's function
  # check would stop every program that includes it.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_FLAGS MATCHES "fsanitize=[^ ]*undefined")
    set_property(TARGET gazerelay_lsl APPEND PROPERTY INTERFACE_COMPILE_OPTIONS -fno-sanitize=function)
  endif()
  set(GAZERELAY_HAVE_LSL ON)
  # The engine then carries liblsl inside it, so its licences travel with
  # whatever ships the engine (cmake/Packaging.cmake).
  set(GAZERELAY_LSL_BUNDLED ON)
  message(STATUS "LSL: on, liblsl built from ${GAZERELAY_LSL_SOURCE}")
else()
  find_package(LSL CONFIG QUIET)
  if(TARGET LSL::lsl)
    add_library(gazerelay_lsl INTERFACE IMPORTED GLOBAL)
    target_link_libraries(gazerelay_lsl INTERFACE LSL::lsl)
    set(GAZERELAY_HAVE_LSL ON)
    message(STATUS "LSL: on, the installed liblsl ${LSL_VERSION} (${LSL_DIR})")
  else()
    # On the error stream, so that scripts which hide the configure step's
    # progress still show it.
    message(NOTICE "LSL: off (gaze-engine --source lsl will say it was built without it); "
                   "to turn it on, configure with -DGAZERELAY_LSL_SOURCE=/path/to/liblsl-1.16.2.tar.gz "
                   "(or set that environment variable) or install liblsl where find_package(LSL) finds it")
  endif()
endif()
