# Builds OUTFILE, the setup program of a later version VERSION whose files
# differ from STAGE's: homebase/package.json gone, homebase/lib/added.js new.
# Compressed with zlib, which takes seconds where the release's lzma takes
# minutes.
# cmake -DSTAGE=<stage> -DWORK=<folder> -DVERSION=<x.y.z> -DICON=<.ico> -DMAKENSIS=<makensis>
#       -DSOURCE_DIR=<repository> -DOUTFILE=<setup.exe> -P next_setup.cmake
file(REMOVE_RECURSE ${WORK})
file(COPY ${STAGE}/ DESTINATION ${WORK}/stage)
file(REMOVE ${WORK}/stage/homebase/package.json)
file(WRITE ${WORK}/stage/homebase/lib/added.js "")
execute_process(
  COMMAND ${CMAKE_COMMAND} -DSTAGE=${WORK}/stage -DOUT=${WORK}/installed_files.nsh
          -P ${SOURCE_DIR}/cmake/installed_files.cmake
  COMMAND_ERROR_IS_FATAL ANY)
execute_process(
  COMMAND ${MAKENSIS} -V2 "-XSetCompressor /FINAL zlib" -DVERSION=${VERSION} -DSTAGE=${WORK}/stage -DICON=${ICON}
          -DOUTFILE=${OUTFILE} -DINSTALLED_FILES=${WORK}/installed_files.nsh ${SOURCE_DIR}/packaging/quillon.nsi
  COMMAND_ERROR_IS_FATAL ANY)
