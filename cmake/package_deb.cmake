# cmake --install, and from it the Debian package (cmake --build build/linux
# --target package: quillon_<version>_amd64.deb). The stage layout goes under
# lib/quillon with the command in bin. node/node links to Debian's nodejs
# instead of carrying the private runtime: the system's runtime gets the
# distribution's security fixes, the package stays small, and no embedded
# copies of zlib, OpenSSL or ICU come with it. The home base needs Node.js 18,
# what Debian 12 ships.
find_program(QUILLON_GZIP gzip REQUIRED)

install(TARGETS quillon RUNTIME DESTINATION lib/quillon)
install(TARGETS quillon_window RUNTIME DESTINATION lib/quillon/lib)
install(DIRECTORY ${QUILLON_STAGE_DIR}/homebase DESTINATION lib/quillon USE_SOURCE_PERMISSIONS
        PATTERN test EXCLUDE)
# Relative links, so that the tree also works where it is unpacked.
install(CODE [[
  set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(MAKE_DIRECTORY "${root}/bin" "${root}/lib/quillon/node")
  file(RELATIVE_PATH node "${CMAKE_INSTALL_PREFIX}/lib/quillon/node" /usr/bin/node)
  file(CREATE_LINK "${node}" "${root}/lib/quillon/node/node" SYMBOLIC)
  file(CREATE_LINK ../lib/quillon/quillon "${root}/bin/quillon" SYMBOLIC)
]])
install(FILES ${CMAKE_SOURCE_DIR}/resources/app.quillon.shell.desktop DESTINATION share/applications)
foreach(size ${QUILLON_ICON_THEME_SIZES})
  install(FILES ${QUILLON_ICON_DIR}/${size}x${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME app.quillon.shell.png)
endforeach()
install(FILES ${QUILLON_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps RENAME app.quillon.shell.svg)

# Debian wants the manual page and the changelog compressed; -n keeps the
# package reproducible.
set(packaging_dir ${CMAKE_BINARY_DIR}/packaging)
foreach(file quillon.1 changelog)
  add_custom_command(
    OUTPUT ${packaging_dir}/${file}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/${file} ${packaging_dir}/${file}
    COMMAND ${QUILLON_GZIP} -9 -n -f ${packaging_dir}/${file}
    DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${file}
    VERBATIM)
endforeach()
add_custom_target(quillon_packaging_docs ALL DEPENDS ${packaging_dir}/quillon.1.gz ${packaging_dir}/changelog.gz)
install(FILES ${packaging_dir}/quillon.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${packaging_dir}/changelog.gz DESTINATION share/doc/quillon)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillon)
set(CPACK_PACKAGE_VENDOR "Quillon Labs")
set(CPACK_PACKAGE_CONTACT "Quillon Labs <support@quillon.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tray shell for the Quillon mission control home base")
set(CPACK_PACKAGE_DESCRIPTION [[
Quillon keeps mission control, a local Node.js server that runs on top of
the user's own Claude, Codex and Grok command-line tools, running on the
loopback interface. It shows its web interface in a window and keeps an
icon in the notification area whose menu opens the window, shows a pairing
code, restarts mission control, opens its log and quits.]])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "nodejs (>= 18)")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
