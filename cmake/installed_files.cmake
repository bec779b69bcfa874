# Writes OUT, an NSIS header with the macro WriteInstalledFiles <handle>: it
# writes to that open file the list of what setup installs from STAGE, one
# path relative to the install folder a line: quillon.exe and every file of
# the node and homebase folders (all but the folders named test, as
# `File /r /x test` takes them), then their folders, deepest first, each
# ending in a backslash. Setup leaves this list in the install folder, so
# that the next setup and the uninstaller remove what this version put there
# and nothing that the user put beside it.
# cmake -DSTAGE=<stage folder> -DOUT=<.nsh> -P installed_files.cmake
file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${STAGE} ${STAGE}/node/* ${STAGE}/homebase/*)
list(SORT entries)
set(files quillon.exe)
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
  list(APPEND files "${entry}/")
endforeach()

# NSIS text: backslashes as separators, and $ doubled.
set(text "!macro WriteInstalledFiles HANDLE\n")
foreach(entry ${files})
  string(REPLACE "$" "$$" entry "${entry}")
  string(REPLACE "/" "\\" entry "${entry}")
  string(APPEND text "    FileWriteUTF16LE \${HANDLE} \"${entry}$\\r$\\n\"\n")
endforeach()
string(APPEND text "!macroend\n")
file(WRITE ${OUT} "${text}")
