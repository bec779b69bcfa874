# The install folder every desktop build stages in ${QUILLON_STAGE_DIR}: the
# shell, node/<runtime> (the private Node.js runtime that scripts/fetch-node
# unpacks under .deps/) and homebase/ (a copy of the repository's). The shell
# finds both beside its own executable, so the folder can be copied anywhere.
set(QUILLON_STAGE_DIR ${CMAKE_BINARY_DIR}/stage)

# Sets QUILLON_NODE_RUNTIME and adds the target quillon_stage, which the shell
# depends on. `runtime` is relative to .deps/, `staged_name` its name in node/.
function(quillon_stage runtime staged_name)
  set(QUILLON_NODE_RUNTIME ${CMAKE_SOURCE_DIR}/.deps/${runtime})
  if(NOT EXISTS ${QUILLON_NODE_RUNTIME})
    message(FATAL_ERROR
      "The private Node.js runtime is missing: ${QUILLON_NODE_RUNTIME}\n"
      "Run scripts/fetch-node (it needs npm), then configure again.")
  endif()
  set(QUILLON_NODE_RUNTIME ${QUILLON_NODE_RUNTIME} PARENT_SCOPE)

  # Copied afresh on every build, so files removed from homebase/ leave too.
  add_custom_target(quillon_stage ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILLON_STAGE_DIR}/node
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QUILLON_NODE_RUNTIME} ${QUILLON_STAGE_DIR}/node/${staged_name}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${QUILLON_STAGE_DIR}/homebase
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/homebase ${QUILLON_STAGE_DIR}/homebase
    COMMENT "Staging node/ and homebase/ beside the shell"
    VERBATIM)
endfunction()

# Copies the linked `target` into the stage, or into its sub-folder `folder`
# when one is given, without its symbols, as it is installed; the build tree
# keeps the copy with debug info for the debugger.
function(quillon_stage_stripped target)
  set(destination ${QUILLON_STAGE_DIR})
  if(ARGC GREATER 1)
    set(destination ${QUILLON_STAGE_DIR}/${ARGV1})
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${destination}
    COMMAND ${CMAKE_STRIP} --strip-all -o ${destination}/$<TARGET_FILE_NAME:${target}> $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
