# The application icon in every form the builds need, rendered from
# resources/quillon.svg into ${CMAKE_BINARY_DIR}/icons/ by the target
# quillon_icons:
#   QUILLON_ICON_SIZES      16 20 24 32 40 48 64 256 (20 and 40: the notification
#                           area at 125 % and 250 %)
#   QUILLON_ICON_THEME_SIZES those of them that the freedesktop icon theme has
#   QUILLON_ICON_PNGS       icons/<N>x<N>.png for those sizes (the icon group)
#   QUILLON_ICON_ICO        icons/icon.ico holding them all, each stored as PNG
#   QUILLON_ICON_RGBA       icons/<N>x<N>.rgba, raw RGBA pixels, for the sizes up to 64
#                           (the Linux tray hands pixels to the panel)
#   QUILLON_INSTALLER_ICONS icons/32x32.png, 128x128.png, 128x128@2x.png, icon.ico
# Every PNG is 8 bits per channel RGBA. Host tools only, so the Windows cross
# build uses it too.
include_guard(GLOBAL)

find_program(QUILLON_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(QUILLON_CONVERT convert REQUIRED)
# ImageMagick stores icon images under 256 pixels as bitmaps; icotool --raw
# keeps every image a PNG.
find_program(QUILLON_ICOTOOL icotool REQUIRED)

set(QUILLON_ICON_SVG ${CMAKE_SOURCE_DIR}/resources/quillon.svg)
set(QUILLON_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(QUILLON_ICON_SIZES 16 20 24 32 40 48 64 256)
# The sizes of the freedesktop icon theme among them.
set(QUILLON_ICON_THEME_SIZES 16 24 32 48 64 256)

function(quillon_render_icon name pixels)
  set(output ${QUILLON_ICON_DIR}/${name}.png)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUILLON_ICON_DIR}
    COMMAND ${QUILLON_RSVG_CONVERT} -w ${pixels} -h ${pixels} -o ${output}.svg.png ${QUILLON_ICON_SVG}
    COMMAND ${QUILLON_CONVERT} ${output}.svg.png -depth 8 PNG32:${output}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${output}.svg.png
    DEPENDS ${QUILLON_ICON_SVG}
    COMMENT "Rendering icons/${name}.png"
    VERBATIM)
endfunction()

set(QUILLON_ICON_PNGS "")
foreach(size ${QUILLON_ICON_SIZES})
  quillon_render_icon(${size}x${size} ${size})
  list(APPEND QUILLON_ICON_PNGS ${QUILLON_ICON_DIR}/${size}x${size}.png)
endforeach()
quillon_render_icon(128x128 128)
quillon_render_icon(128x128@2x 256)

set(QUILLON_ICON_RGBA "")
foreach(size 16 24 32 48 64)
  set(png ${QUILLON_ICON_DIR}/${size}x${size}.png)
  set(rgba ${QUILLON_ICON_DIR}/${size}x${size}.rgba)
  add_custom_command(
    OUTPUT ${rgba}
    COMMAND ${QUILLON_CONVERT} ${png} -depth 8 RGBA:${rgba}
    DEPENDS ${png}
    COMMENT "Unpacking icons/${size}x${size}.rgba"
    VERBATIM)
  list(APPEND QUILLON_ICON_RGBA ${rgba})
endforeach()

set(QUILLON_ICON_ICO ${QUILLON_ICON_DIR}/icon.ico)
set(raw_images "")
foreach(png ${QUILLON_ICON_PNGS})
  list(APPEND raw_images --raw=${png})
endforeach()
add_custom_command(
  OUTPUT ${QUILLON_ICON_ICO}
  COMMAND ${QUILLON_ICOTOOL} -c -o ${QUILLON_ICON_ICO} ${raw_images}
  DEPENDS ${QUILLON_ICON_PNGS}
  COMMENT "Packing icons/icon.ico"
  VERBATIM)

set(QUILLON_INSTALLER_ICONS
  ${QUILLON_ICON_DIR}/32x32.png
  ${QUILLON_ICON_DIR}/128x128.png
  ${QUILLON_ICON_DIR}/128x128@2x.png
  ${QUILLON_ICON_ICO})

add_custom_target(quillon_icons ALL
  DEPENDS ${QUILLON_ICON_PNGS} ${QUILLON_ICON_ICO} ${QUILLON_INSTALLER_ICONS})
