# ZeroMQ and msgpack-cxx for the MinGW build's pupil source. Debian packages
# neither for MinGW-w64, so scripts/test-windows cross-builds libzmq from
# Debian's own source package and puts it, with Debian's cppzmq and
# msgpack-cxx headers (headers only, the same on every platform), under one
# prefix:
#   GAZERELAY_WINDOWS_ZMQ/lib/libzmq.a, include/{zmq.h,zmq.hpp,msgpack.hpp},
#   share/zmq/COPYING*.txt (the terms the ZIP must carry).
# Without the prefix the Windows engine keeps its pupil source that only says
# it is not available.
#
# Gives GAZERELAY_HAVE_WINDOWS_ZMQ and, when it is on, the targets
# gazerelay_zmq and gazerelay_msgpack.

set(GAZERELAY_WINDOWS_ZMQ "" CACHE PATH
    "Prefix of a static libzmq cross-built for MinGW-w64, with cppzmq's and msgpack-cxx's headers")
set(GAZERELAY_HAVE_WINDOWS_ZMQ OFF)
if(NOT WIN32 OR NOT GAZERELAY_WINDOWS_ZMQ)
  return()
endif()

foreach(part lib/libzmq.a include/zmq.h include/zmq.hpp include/msgpack.hpp
             share/zmq/COPYING.txt share/zmq/COPYING.LESSER.txt)
  if(NOT EXISTS "${GAZERELAY_WINDOWS_ZMQ}/${part}")
    message(FATAL_ERROR "GAZERELAY_WINDOWS_ZMQ: no ${part} under ${GAZERELAY_WINDOWS_ZMQ}")
  endif()
endforeach()

add_library(gazerelay_zmq STATIC IMPORTED GLOBAL)
set_target_properties(gazerelay_zmq PROPERTIES
  IMPORTED_LOCATION "${GAZERELAY_WINDOWS_ZMQ}/lib/libzmq.a"
  INTERFACE_INCLUDE_DIRECTORIES "${GAZERELAY_WINDOWS_ZMQ}/include"
  # Without it zmq.h declares its functions as imported from a DLL.
  INTERFACE_COMPILE_DEFINITIONS ZMQ_STATIC
  INTERFACE_LINK_LIBRARIES "ws2_32;iphlpapi")

# Debian's msgpack-cxx pulls in Boost for adaptors the pupil source never
# uses; there is no Boost for MinGW, so it is built without.
add_library(gazerelay_msgpack INTERFACE IMPORTED GLOBAL)
set_target_properties(gazerelay_msgpack PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${GAZERELAY_WINDOWS_ZMQ}/include"
  INTERFACE_COMPILE_DEFINITIONS "MSGPACK_NO_BOOST;MSGPACK_DEFAULT_API_VERSION=3")

set(GAZERELAY_HAVE_WINDOWS_ZMQ ON)
message(STATUS "Windows pupil source: on, ZeroMQ from ${GAZERELAY_WINDOWS_ZMQ}")
