# Writes OUT, an NSIS header with the macro RemoveInstalledFiles: a Delete for
# every file that setup installs from STAGE's node and homebase folders (all
# but the folders named test, as `File /r /x test` takes them), then an RMDir
# for each of their folders, deepest first. So the uninstaller removes what
# it installed and nothing that the user put beside it; $0 is 1 after it when
# a file of ours is left.
# cmake -DSTAGE=<stage folder> -DOUT=<.nsh> -P installed_files.cmake
file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${STAGE} ${STAGE}/node/* ${STAGE}/homebase/*)
list(SORT entries)
set(files "")
set(folders node homebase)
foreach(entry ${entries})
  if(entry MATCHES "(^|/)test(/|$)")
    continue()
  endif()
  if(IS_DIRECTORY ${STAGE}/${entry})
    list(APPEND folders ${entry})
  else()
    list(APPEND files ${entry})
  endif()
endforeach()

# NSIS text: backslashes as separators, and $ doubled.
function(nsis_path entry out)
  string(REPLACE "$" "$$" entry "${entry}")
  string(REPLACE "/" "\\" entry "${entry}")
  set(${out} "$INSTDIR\\${entry}" PARENT_SCOPE)
endfunction()

set(text "!macro RemoveInstalledFiles\n    StrCpy $0 0\n")
foreach(entry ${files})
  nsis_path(${entry} path)
  string(APPEND text "    Delete \"${path}\"\n    IfFileExists \"${path}\" 0 +2\n        StrCpy $0 1\n")
endforeach()
# Deepest first: a folder's path is longer than its parent's.
set(by_depth "")
foreach(entry ${folders})
  string(REGEX REPLACE "[^/]" "" slashes "${entry}")
  string(LENGTH "${slashes}" depth)
  list(APPEND by_depth "${depth}|${entry}")
endforeach()
list(SORT by_depth COMPARE NATURAL ORDER DESCENDING)
foreach(item ${by_depth})
  string(REGEX REPLACE "^[0-9]+\\|" "" entry "${item}")
  nsis_path(${entry} path)
  string(APPEND text "    RMDir \"${path}\"\n")
endforeach()
string(APPEND text "!macroend\n")
file(WRITE ${OUT} "${text}")
