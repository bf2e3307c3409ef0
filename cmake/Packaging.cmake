# What the build ships, and how CPack packs it.
#
# Windows (the `windows` preset): a ZIP to unpack anywhere,
#   cpack --config build/windows/CPackConfig.cmake -B build/windows/package
# gives gazerelay-<version>-windows-x64.zip: the three programs, README.txt and
# LICENSE.txt (and the licences of ZeroMQ and liblsl when the engine is built with them).
# The programs link statically (cmake/toolchain-mingw64.cmake) and import
# system DLLs only, so no runtime DLL goes beside them;
# packaging/windows/check_zip.py holds the ZIP to that.
#
# Debian (the `release` preset): a .deb,
#   cpack --config build/release/CPackConfig.cmake -B build/release/package
# gives gazerelay_<version>-<release>_<arch>.deb: the programs in /usr/bin, a
# man page each, a systemd user unit that runs gaze-engine, and
# /usr/share/doc/gazerelay (copyright, changelog, the protocol reference, the
# client examples). scripts/test-package builds, installs, exercises, checks
# with lintian and removes it.

set(package_programs gazerelay gaze-engine gazerelay-client)
set(CPACK_PACKAGE_NAME gazerelay)
set(CPACK_PACKAGE_VENDOR "gazerelay developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Relays eye-tracker state and gaze points to one TCP client")
# The debugging information stays in the build; the packages get lean programs.
set(CPACK_STRIP_FILES ON)
# Only what install() names goes in, whoever else adds install rules.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};package;/")

if(WIN32)
  install(TARGETS ${package_programs} RUNTIME DESTINATION . COMPONENT package)
  # Writes `text` in CR LF, for Notepad, as packaging/FILE of the build tree
  # and packs it into the ZIP's folder `destination`.
  function(gazerelay_zip_text text file destination)
    string(REGEX REPLACE "\r?\n" "\r\n" text "${text}")
    file(WRITE ${PROJECT_BINARY_DIR}/packaging/${file} "${text}")
    install(FILES ${PROJECT_BINARY_DIR}/packaging/${file} DESTINATION ${destination}
            COMPONENT package)
  endfunction()
  # Notepad before Windows 10 shows a file with bare LF line ends as one long
  # line, so the README is packed with CR LF whatever the checkout has.
  # gaze-engine.exe carries ZeroMQ when built with it (cmake/WindowsZmq.cmake):
  # its terms, LGPL 3 with a static-linking exception, which builds on the
  # GPL 3, travel beside it, read from the source it was built from.
  # The project's own terms, which the ZIP's copies of the programs carry.
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE text)
  gazerelay_zip_text("${text}" LICENSE.txt .)
  set(GAZERELAY_README_ZEROMQ "")
  if(GAZERELAY_HAVE_WINDOWS_ZMQ)
    foreach(licence COPYING.LESSER COPYING)
      file(READ ${GAZERELAY_WINDOWS_ZMQ}/share/zmq/${licence}.txt text)
      gazerelay_zip_text("${text}" ZeroMQ-${licence}.txt .)
    endforeach()
    string(CONCAT GAZERELAY_README_ZEROMQ
      "\r\n  ZeroMQ-COPYING.LESSER.txt  the terms of ZeroMQ, built into gaze-engine.exe"
      "\r\n  ZeroMQ-COPYING.txt         the GNU GPL 3, on which those terms build")
  endif()
  # liblsl, when built into gaze-engine.exe from its archive (cmake/Lsl.cmake),
  # brings its own terms and those of what it bundles: the Boost Software
  # License of its Boost subset and asio, pugixml's MIT terms and loguru's
  # public-domain dedication, all read from the archive itself.
  set(GAZERELAY_README_LSL "")
  set(GAZERELAY_README_LSL_SOURCE "")
  if(GAZERELAY_LSL_BUNDLED)
    set(lsl_licences ${PROJECT_BINARY_DIR}/packaging/liblsl-licences)
    file(ARCHIVE_EXTRACT INPUT ${GAZERELAY_LSL_SOURCE} DESTINATION ${lsl_licences}
         PATTERNS */LICENSE */src/portable_archive/license.txt */thirdparty/loguru/LICENSE
                  */thirdparty/pugixml/readme.txt)
    file(GLOB lsl_top LIST_DIRECTORIES true ${lsl_licences}/liblsl-*)
    # pugixml keeps its terms at the end of its readme, after what it is.
    file(READ ${lsl_top}/thirdparty/pugixml/readme.txt pugixml_readme)
    set(pugixml_heading "distributed under the MIT License:")
    string(FIND "${pugixml_readme}" "${pugixml_heading}" pugixml_terms)
    if(pugixml_terms EQUAL -1)
      message(FATAL_ERROR "liblsl's pugixml readme no longer states its licence")
    endif()
    string(LENGTH "${pugixml_heading}" heading_length)
    math(EXPR pugixml_terms "${pugixml_terms} + ${heading_length}")
    string(SUBSTRING "${pugixml_readme}" ${pugixml_terms} -1 pugixml_terms)
    file(WRITE ${lsl_top}/pugixml-terms.txt "${pugixml_terms}")
    set(lsl_licence_names LICENSE Boost-LICENSE pugixml-LICENSE loguru-LICENSE)
    set(lsl_licence_sources LICENSE src/portable_archive/license.txt pugixml-terms.txt
                            thirdparty/loguru/LICENSE)
    foreach(name source IN ZIP_LISTS lsl_licence_names lsl_licence_sources)
      file(READ ${lsl_top}/${source} text)
      string(STRIP "${text}" text)
      gazerelay_zip_text("${text}\n" liblsl-${name}.txt .)
    endforeach()
    string(CONCAT GAZERELAY_README_LSL
      "\r\n  liblsl-LICENSE.txt         the terms of liblsl (LSL), built into gaze-engine.exe"
      "\r\n  liblsl-Boost-LICENSE.txt   the Boost Software License of liblsl's Boost and asio"
      "\r\n  liblsl-pugixml-LICENSE.txt the terms of pugixml, which liblsl carries"
      "\r\n  liblsl-loguru-LICENSE.txt  loguru's public-domain terms, which liblsl carries")
    string(CONCAT GAZERELAY_README_LSL_SOURCE
      "\r\n   --source lsl reads a tracker's Lab Streaming Layer (LSL) stream,"
      "\r\n   and --lsl-outlet publishes the gaze the engine serves as one. LSL"
      "\r\n   finds and serves streams on every network interface, with no"
      "\r\n   password and no encryption: use it on one computer or on a network"
      "\r\n   you trust.")
  endif()
  # The webcam source's page and its estimator beside gaze-engine.exe, where
  # the engine looks for them, with the estimator's licences inside.
  install(DIRECTORY $<TARGET_FILE_DIR:gaze-engine>/webcam DESTINATION . COMPONENT package)
  # webgazer's LICENSE.md only names the GNU GPL 3; a Windows user has no
  # /usr/share/common-licenses to look it up in, so the text goes beside it.
  if(GAZERELAY_NPM AND EXISTS /usr/share/common-licenses/GPL-3)
    file(READ /usr/share/common-licenses/GPL-3 text)
    gazerelay_zip_text("${text}" webgazer/COPYING.txt webcam/webgazer)
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt
                 ${PROJECT_BINARY_DIR}/packaging/README.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/README.txt DESTINATION . COMPONENT package)
  # A recording to replay (gaze-engine --source replay --file ...).
  install(FILES ${PROJECT_SOURCE_DIR}/examples/recording/synthetic-user.csv DESTINATION examples
          COMPONENT package)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME gazerelay-${PROJECT_VERSION}-windows-x64)
  # One folder in the ZIP, so unpacking it never scatters files.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  return()
endif()

include(GNUInstallDirs)
install(TARGETS ${package_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT package)

# Debian keeps man pages and long documents compressed. gzip -n leaves out
# the name and time, so the same file always packs to the same bytes.
find_program(GZIP_PROGRAM gzip)
function(gazerelay_gzip source packed)
  execute_process(COMMAND ${GZIP_PROGRAM} -9 -n -c ${source} OUTPUT_FILE ${packed}
                  RESULT_VARIABLE packed_result)
  if(NOT packed_result EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${source}")
  endif()
endfunction()

foreach(program IN LISTS package_programs)
  set(page ${PROJECT_SOURCE_DIR}/packaging/debian/man/${program}.1)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
  if(GZIP_PROGRAM)
    set(packed ${PROJECT_BINARY_DIR}/packaging/man/${program}.1.gz)
    file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging/man)
    gazerelay_gzip(${page} ${packed})
    install(FILES ${packed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT package)
  else()
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT package)
  endif()
endforeach()

# The webcam source's page and its estimator, which gaze-engine finds at
# ../share/gazerelay/webcam from its own directory.
install(DIRECTORY $<TARGET_FILE_DIR:gaze-engine>/webcam
        DESTINATION ${CMAKE_INSTALL_DATADIR}/gazerelay COMPONENT package)

# The user unit lives under lib/ even on multiarch systems: systemd looks in
# /usr/lib/systemd/user only.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/gaze-engine.service
        DESTINATION lib/systemd/user COMPONENT package)

# Who answers for the package: the Maintainer field, the changelog's sign-off
# and the copyright file's contact. Set it to a real address when publishing.
set(GAZERELAY_PACKAGE_MAINTAINER "gazerelay developers <gazerelay@example.org>"
    CACHE STRING "The .deb's maintainer, as \"Name <address>\"")
# The packaging's own revision of this version: a changelog entry of its own
# each time the package changes while the programs do not.
set(GAZERELAY_PACKAGE_RELEASE 1)

# /usr/share/doc/gazerelay: what Debian asks of every package (a machine-
# readable copyright file and the changelog), and what a user of the package
# reaches for first (the protocol reference and the clients to copy).
set(package_doc_source ${PROJECT_SOURCE_DIR}/packaging/debian/doc)
set(package_doc ${PROJECT_BINARY_DIR}/packaging/doc)
set(package_doc_destination ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${package_doc_source}/copyright ${package_doc_source}/changelog
             ${PROJECT_SOURCE_DIR}/docs/protocol.md)
# An engine built from liblsl's archive carries liblsl and what liblsl bundles
# (a Boost subset, pugixml, loguru): the copyright file then gives their terms,
# read from the archive itself rather than kept in this repository.
set(GAZERELAY_COPYRIGHT_BUNDLED "")
if(GAZERELAY_LSL_BUNDLED)
  set(lsl_licences ${PROJECT_BINARY_DIR}/packaging/liblsl-licences)
  file(ARCHIVE_EXTRACT INPUT ${GAZERELAY_LSL_SOURCE} DESTINATION ${lsl_licences}
       PATTERNS */LICENSE */src/portable_archive/license.txt */thirdparty/loguru/LICENSE)
  file(GLOB lsl_top LIST_DIRECTORIES true ${lsl_licences}/liblsl-*)
  # Debian's copyright format: a licence's text indented by one space, its
  # blank lines as " .".
  function(gazerelay_copyright_text file out)
    file(READ ${file} text)
    string(STRIP "${text}" text)
    string(REGEX REPLACE "\r" "" text "${text}")
    string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "${text}")
    string(REGEX REPLACE "\n[ \t]*\n" "\n.\n" text "${text}")
    string(REPLACE "\n" "\n " text "${text}")
    set(${out} " ${text}" PARENT_SCOPE)
  endfunction()
  gazerelay_copyright_text(${lsl_top}/LICENSE lsl_expat)
  gazerelay_copyright_text(${lsl_top}/src/portable_archive/license.txt lsl_boost)
  gazerelay_copyright_text(${lsl_top}/thirdparty/loguru/LICENSE lsl_loguru)
  string(CONCAT GAZERELAY_COPYRIGHT_BUNDLED
    "\nFiles: liblsl/*\n"
    "Copyright: 2012 Christian A. Kothe\n"
    "Comment: liblsl 1.16.2, the Lab Streaming Layer library, built from its\n"
    " release source into gaze-engine (its lsl source). It bundles pugixml\n"
    " (MIT, Copyright (C) 2006-2018 Arseny Kapoulkine), a Boost subset and\n"
    " asio (Boost Software License) and Loguru (public domain).\n"
    "License: Expat\n${lsl_expat}\n"
    "\nFiles: liblsl/lslboost/* liblsl/src/portable_archive/*\n"
    " liblsl/thirdparty/asio/*\n"
    "Copyright: the Boost authors; asio: 2003-2021 Christopher M. Kohlhoff\n"
    "License: BSL-1.0\n${lsl_boost}\n"
    "\nFiles: liblsl/thirdparty/pugixml/*\n"
    "Copyright: 2006-2018 Arseny Kapoulkine\n"
    "License: Expat\n"
    " The terms are those of the Expat licence given for liblsl above.\n"
    "\nFiles: liblsl/thirdparty/loguru/*\n"
    "Copyright: Emil Ernerfeldt\n"
    "License: public-domain\n${lsl_loguru}\n")
endif()
# The webcam page's estimator comes from npm at build time (where npm is
# there): webgazer, under the GPL, and the face mesh files it loads, under
# the Apache licence.
set(GAZERELAY_COPYRIGHT_ESTIMATOR "")
if(GAZERELAY_NPM)
  string(CONCAT GAZERELAY_COPYRIGHT_ESTIMATOR
    "\nFiles: webcam/webgazer/*\n"
    "Copyright: 2016-2026 Brown WebGazer Team\n"
    "Comment: webgazer 3.5.3, the webcam page's gaze estimator, from its npm\n"
    " package (whose src/ folder is its source), installed in\n"
    " /usr/share/gazerelay/webcam/webgazer and run by the browser as a program\n"
    " of its own. Its bundle webgazer.js also holds TensorFlow.js (Apache-2.0),\n"
    " localForage (Apache-2.0) and regression-js (Expat).\n"
    "License: GPL-3+\n"
    " This program is free software: you can redistribute it and/or modify it\n"
    " under the terms of the GNU General Public License as published by the Free\n"
    " Software Foundation, either version 3 of the License, or (at your option)\n"
    " any later version.\n"
    " .\n"
    " On Debian systems, the complete text of the GNU General Public License\n"
    " version 3 can be found in /usr/share/common-licenses/GPL-3.\n"
    "\nFiles: webcam/webgazer/mediapipe/face_mesh/*\n"
    "Copyright: Google LLC\n"
    "Comment: MediaPipe Face Mesh, the face landmark model and runtime webgazer\n"
    " loads, as webgazer's npm package carries it.\n"
    "License: Apache-2.0\n"
    " Licensed under the Apache License, Version 2.0.\n"
    " .\n"
    " On Debian systems, the complete text of the Apache License, Version 2.0\n"
    " can be found in /usr/share/common-licenses/Apache-2.0.\n")
endif()
configure_file(${package_doc_source}/copyright ${package_doc}/copyright @ONLY)
configure_file(${package_doc_source}/changelog ${package_doc}/changelog @ONLY)
install(FILES ${package_doc}/copyright DESTINATION ${package_doc_destination} COMPONENT package)
if(GZIP_PROGRAM)
  gazerelay_gzip(${package_doc}/changelog ${package_doc}/changelog.Debian.gz)
  gazerelay_gzip(${PROJECT_SOURCE_DIR}/docs/protocol.md ${package_doc}/protocol.md.gz)
  install(FILES ${package_doc}/changelog.Debian.gz ${package_doc}/protocol.md.gz
          DESTINATION ${package_doc_destination} COMPONENT package)
else()
  install(FILES ${package_doc}/changelog DESTINATION ${package_doc_destination}
          RENAME changelog.Debian COMPONENT package)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/protocol.md DESTINATION ${package_doc_destination}
          COMPONENT package)
endif()
# Examples to read and copy, not programs the package runs: no execute bit.
install(FILES ${PROJECT_SOURCE_DIR}/examples/python/gazerelay_client.py
              ${PROJECT_SOURCE_DIR}/examples/node/gazerelay_client.js
              ${PROJECT_SOURCE_DIR}/examples/recording/synthetic-user.csv
        DESTINATION ${package_doc_destination}/examples
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT package)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${GAZERELAY_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE ${GAZERELAY_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above is the first line of the Description field; this is the
# rest.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "gazerelay waits for one client on TCP port 3491, connects to the Gaze
Engine and sends the client text lines: UP/UN (user present or not), GT/GN
(gaze tracked or not) and GP x y (the gaze point in screen pixels), while
the client turns them on and off with two-byte commands.
.
The package also holds gaze-engine, a stand-in engine that serves a synthetic
user, a recording or a script of timed steps (with a systemd user unit), and
gazerelay-client, a command-line client for the relay's protocol.")
# The libraries the programs link come from the packages that provide them,
# as dpkg-shlibdeps finds; without it the package names none.
find_program(DPKG_SHLIBDEPS_PROGRAM dpkg-shlibdeps)
if(DPKG_SHLIBDEPS_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
