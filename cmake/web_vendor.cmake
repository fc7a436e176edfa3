# Front-end vendor files (web/vendor/): React UMD builds, the CodeMirror bundle and the libraries of
# the writing-plugin host frame, made from the npm packages pinned in package-lock.json by
# scripts/build-web-vendor.
#
# Target velmora_web_vendor makes them; VELMORA_WEB_VENDOR_FILES lists them, so an embed of web/
# can depend on both:
#   velmora_embed(NAME web DIR ${CMAKE_SOURCE_DIR}/web
#                 DEPENDS velmora_web_vendor GLOB_DEPENDS ${VELMORA_WEB_VENDOR_FILES})
set(_vendor_dir ${CMAKE_SOURCE_DIR}/web/vendor)
set(VELMORA_WEB_VENDOR_FILES
  ${_vendor_dir}/react.production.min.js
  ${_vendor_dir}/react-dom.production.min.js
  ${_vendor_dir}/codemirror.js
  ${_vendor_dir}/plugin-libs.js)

add_custom_command(
  OUTPUT ${VELMORA_WEB_VENDOR_FILES}
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/build-web-vendor ${_vendor_dir}
  DEPENDS ${CMAKE_SOURCE_DIR}/package-lock.json ${CMAKE_SOURCE_DIR}/scripts/build-web-vendor
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  COMMENT "Building front-end vendor files (React, CodeMirror, plugin libraries)"
  VERBATIM)
add_custom_target(velmora_web_vendor ALL DEPENDS ${VELMORA_WEB_VENDOR_FILES})
