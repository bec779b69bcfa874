# The target `installer`: the Windows setup program
# ${CMAKE_BINARY_DIR}/Quillon-<version>-setup.exe, made by NSIS from the stage
# folder (packaging/quillon.nsi). Part of every build, as the Wine tests
# install it.
find_program(QUILLON_MAKENSIS makensis REQUIRED)

set(QUILLON_SETUP ${CMAKE_BINARY_DIR}/Quillon-${PROJECT_VERSION}-setup.exe)
file(GLOB_RECURSE homebase_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/homebase/*)
set(installed_files ${CMAKE_BINARY_DIR}/packaging/installed_files.nsh)
add_custom_command(
  OUTPUT ${QUILLON_SETUP}
  COMMAND ${CMAKE_COMMAND} -DSTAGE=${QUILLON_STAGE_DIR} -DOUT=${installed_files}
          -P ${CMAKE_SOURCE_DIR}/cmake/installed_files.cmake
  COMMAND ${QUILLON_MAKENSIS} -V2 -DVERSION=${PROJECT_VERSION} -DSTAGE=${QUILLON_STAGE_DIR}
          -DICON=${QUILLON_ICON_ICO} -DOUTFILE=${QUILLON_SETUP} -DINSTALLED_FILES=${installed_files}
          ${CMAKE_SOURCE_DIR}/packaging/quillon.nsi
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/quillon.nsi ${CMAKE_SOURCE_DIR}/cmake/installed_files.cmake
          quillon quillon_stage ${QUILLON_ICON_ICO}
          ${QUILLON_NODE_RUNTIME} ${homebase_files}
  COMMENT "Building the setup program Quillon-${PROJECT_VERSION}-setup.exe"
  VERBATIM)
add_custom_target(installer ALL DEPENDS ${QUILLON_SETUP})
