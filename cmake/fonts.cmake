# Text-engrave fonts: Debian's fonts-jetbrains-mono linked into www/lib/fonts/text-engrave at
# build time, so one family works on a stock install. Hard links (copies across file
# systems): the static route refuses symbolic links that lead out of www. Without the
# package the folder is left as it is, with a message.
set(TV_FONT_PACKAGE_DIR /usr/share/fonts/truetype/jetbrains-mono)
set(TV_TEXT_ENGRAVE_FONT_DIR ${CMAKE_SOURCE_DIR}/www/lib/fonts/text-engrave)
set(tv_font_outputs "")
foreach(style Regular Bold Italic BoldItalic)
  set(font JetBrainsMono-${style}.ttf)
  if(NOT EXISTS ${TV_FONT_PACKAGE_DIR}/${font})
    message(WARNING "${TV_FONT_PACKAGE_DIR}/${font} missing: run scripts/install-deps.sh")
    continue()
  endif()
  add_custom_command(OUTPUT ${TV_TEXT_ENGRAVE_FONT_DIR}/${font}
    COMMAND ${CMAKE_COMMAND} -DSRC=${TV_FONT_PACKAGE_DIR}/${font} -DDST=${TV_TEXT_ENGRAVE_FONT_DIR}/${font}
            -P ${CMAKE_SOURCE_DIR}/cmake/link_file.cmake
    DEPENDS ${TV_FONT_PACKAGE_DIR}/${font})
  list(APPEND tv_font_outputs ${TV_TEXT_ENGRAVE_FONT_DIR}/${font})
endforeach()
if(tv_font_outputs)
  add_custom_target(text_engrave_fonts ALL DEPENDS ${tv_font_outputs})
endif()
