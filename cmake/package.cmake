# The Debian package tidewell_<version>_<arch>.deb: CPack's DEB generator over the install rules
# (prefix /usr), its dependencies found by dpkg-shlibdeps. tools/package builds it.
set(TIDEWELL_MAINTAINER "The Tidewell developers <developers@tidewell.org>")

# What Debian asks of every package: the copyright in its machine-readable form, a changelog,
# and a manual page, the last two compressed with gzip -9n.
install(FILES ${PROJECT_SOURCE_DIR}/Resources/debian/copyright DESTINATION share/doc/tidewell)
set(doc_outputs)
foreach(doc IN ITEMS "changelog|share/doc/tidewell/changelog.gz" "tidewell.1|share/man/man1/tidewell.1.gz")
  string(REPLACE "|" ";" doc "${doc}")
  list(GET doc 0 source)
  list(GET doc 1 target)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/${target}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/share/doc/tidewell
            ${PROJECT_BINARY_DIR}/share/man/man1
    COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/Resources/debian/${source} > ${PROJECT_BINARY_DIR}/${target}
    DEPENDS ${PROJECT_SOURCE_DIR}/Resources/debian/${source}
    COMMENT "Compressing ${source}")
  get_filename_component(dir ${target} DIRECTORY)
  install(FILES ${PROJECT_BINARY_DIR}/${target} DESTINATION ${dir})
  list(APPEND doc_outputs ${PROJECT_BINARY_DIR}/${target})
endforeach()
add_custom_target(tw_docs ALL DEPENDS ${doc_outputs})
# `cmake --install` needs the compressed files too, and tools/run builds the program's target
# alone: the program's build makes them.
if(TARGET tidewell)
  add_dependencies(tidewell tw_docs)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tidewell)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TIDEWELL_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TIDEWELL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# SDL2 is loaded with dlopen when the output first needs it, and libsndfile and libsoxr when a
# song first does, which dpkg-shlibdeps cannot see.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libsdl2-2.0-0 (>= 2.26.0), libsndfile1 (>= 1.2.0), libsoxr0 (>= 0.1.3)")
# The servers' client libraries are loaded with dlopen too, each when its server is there: the
# sound servers' are what a desktop plays through, JACK's only where a JACK server runs.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpipewire-0.3-0, libpulse0")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libjack-jackd2-0 | libjack-0.125")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small audio player that plays the song it comes with")
# The long description; CPack puts the summary before it and indents its lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Tidewell plays the one song shipped inside its own bundle, with one button
that toggles play and pause. On a desktop it shows a window, answers the
media keys and the desktop's player controls, and keeps the machine from
going to sleep while the song plays. Without a display it shows the same
screen in the terminal.")
include(CPack)
