# npm ci of package-lock.json in ESTIMATOR_DIR. A failure leaves the webcam
# source off for this build tree rather than failing the build; the stamp
# records it so the build says it once, not on every build.
file(MAKE_DIRECTORY ${ESTIMATOR_DIR})
set(retry "to retry, delete ${STAMP} and build again")
if(NOT NPM)
  message(NOTICE "webcam: off: npm was not found (Debian: apt-get install npm, or scripts/bootstrap; then reconfigure)")
  file(WRITE ${STAMP} "off: no npm\n")
  return()
endif()
foreach(file package.json package-lock.json)
  configure_file(${SOURCE_DIR}/${file} ${ESTIMATOR_DIR}/${file} COPYONLY)
endforeach()
execute_process(
  COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --prefer-offline --fetch-retries=1
  WORKING_DIRECTORY ${ESTIMATOR_DIR}
  RESULT_VARIABLE npm_result OUTPUT_VARIABLE npm_output ERROR_VARIABLE npm_output)
if(NOT npm_result EQUAL 0)
  string(REGEX MATCH "npm (ERR!|error) [^\n]*" npm_reason "${npm_output}")
  message(NOTICE "webcam: off: npm ci could not install the estimator (offline?): ${npm_reason}; ${retry}")
  file(WRITE ${STAMP} "off: npm ci failed\n")
  return()
endif()
file(WRITE ${STAMP} "on\n")
