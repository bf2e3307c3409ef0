# PAGE_DIR = our page files + webgazer/: the estimator's bundle, the face
# mesh files it loads at run time (from webgazer/mediapipe/face_mesh, the
# path the page gives it), and both licences.
file(COPY ${SOURCE_DIR}/index.html ${SOURCE_DIR}/page.js ${SOURCE_DIR}/page.css
     DESTINATION ${PAGE_DIR})
set(dist ${ESTIMATOR_DIR}/node_modules/webgazer/dist)
if(NOT EXISTS ${dist}/webgazer.js)
  return()
endif()
file(COPY ${dist}/webgazer.js ${ESTIMATOR_DIR}/node_modules/webgazer/LICENSE.md
     DESTINATION ${PAGE_DIR}/webgazer)
file(COPY ${dist}/mediapipe/face_mesh DESTINATION ${PAGE_DIR}/webgazer/mediapipe
     PATTERN index.d.ts EXCLUDE PATTERN README.md EXCLUDE)
# The face mesh package names its licence but carries no copy of the text.
file(COPY ${CMAKE_CURRENT_LIST_DIR}/LICENSE-Apache-2.0 DESTINATION ${PAGE_DIR}/webgazer/mediapipe/face_mesh)
