# What a package of vesk holds beside the targets' own install rules, made from the command's own
# --help at build time so that neither can drift from it: a man page for vesk and each
# sub-command (help2man), and the bash completion (make-completion.sh). Then the Debian package:
# `cpack -G DEB` in the build folder packs whatever `cmake --install` installs, under /usr, with
# its dependencies found from the libraries it links (dpkg-shlibdeps, from dpkg-dev).
# Sanitized and fuzzing builds run no command at build time and make no package.
if(VESK_SANITIZE OR VESK_FUZZ)
  return()
endif()

set(VESK_GENERATED_DOCS ${CMAKE_BINARY_DIR}/share)
file(MAKE_DIRECTORY ${VESK_GENERATED_DOCS}/man/man1 ${VESK_GENERATED_DOCS}/bash-completion/completions)
set(vesk_docs "")

find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(see_also ${CMAKE_CURRENT_LIST_DIR}/see-also.h2m)
  foreach(sub "" run check procedures)
    set(page vesk)
    if(sub)
      set(page vesk-${sub})
    endif()
    set(out ${VESK_GENERATED_DOCS}/man/man1/${page}.1)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${HELP2MAN} -DVESK=$<TARGET_FILE:vesk>
              -DSUBCOMMAND=${sub} -DOUTPUT=${out} -DSEE_ALSO=${see_also}
              -P ${CMAKE_CURRENT_LIST_DIR}/man-page.cmake
      DEPENDS vesk ${CMAKE_CURRENT_LIST_DIR}/man-page.cmake ${see_also}
      COMMENT "Making the man page ${page}(1) from its --help")
    list(APPEND vesk_docs ${out})
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
else()
  message(WARNING "help2man not found: no man pages (scripts/setup.sh installs it)")
endif()

# bash-completion loads a command's completion on demand from this folder, by the command's name.
set(VESK_COMPLETION ${VESK_GENERATED_DOCS}/bash-completion/completions/vesk)
add_custom_command(OUTPUT ${VESK_COMPLETION}
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/make-completion.sh $<TARGET_FILE:vesk> ${VESK_COMPLETION}
  DEPENDS vesk ${CMAKE_CURRENT_LIST_DIR}/make-completion.sh
  COMMENT "Making the bash completion of vesk from its --help")
list(APPEND vesk_docs ${VESK_COMPLETION})
install(FILES ${VESK_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

add_custom_target(vesk-docs ALL DEPENDS ${vesk_docs})

set(VESK_PACKAGE_MAINTAINER "Vesk developers <vesk@localhost>" CACHE STRING
  "The Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vesk)
set(CPACK_PACKAGE_VENDOR "Vesk developers")
set(CPACK_PACKAGE_CONTACT ${VESK_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "finds and fixes the pixels of images and video unsafe for NTSC or PAL")
set(CPACK_PACKAGE_DESCRIPTION
  "Vesk finds the pixels of an RGB image or video that would be unsafe once encoded as an NTSC or
PAL video signal (too much chroma, or too much luma plus chroma), and fixes them by reducing
their luminance or saturation, or by blackening them. The vesk command runs the filter, a
plug-in written to a classic image-editor plug-in interface, on PNG, TIFF, JPEG and video files
and on bare frames; the frei0r effect vesk does the same in FFmpeg, MLT and GStreamer.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ffmpeg, melt, gstreamer1.0-plugins-bad, bash-completion")
include(CPack)
