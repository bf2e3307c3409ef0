# The Windows ZIP: `cpack -G ZIP` (or `cpack`) in the windows build directory
# gives gazerelay-<version>-windows-x64.zip with the programs and a README.
# The programs link statically, so the ZIP needs nothing else beside them.

if(NOT WIN32)
  return()
endif()

install(TARGETS gazerelay gaze-engine RUNTIME DESTINATION .)
if(TARGET gazerelay-client)
  install(TARGETS gazerelay-client RUNTIME DESTINATION . OPTIONAL)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME gazerelay)
set(CPACK_PACKAGE_VENDOR "gazerelay")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Relays eye-tracker state and gaze points to one TCP client")
set(CPACK_PACKAGE_FILE_NAME gazerelay-${PROJECT_VERSION}-windows-x64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# The debugging information stays in the build; the ZIP gets lean programs.
set(CPACK_STRIP_FILES ON)
include(CPack)
