# Checks the README's install after tools/run: the program's target alone built, then
# `cmake --install BUILD --prefix PREFIX`, gives the whole layout (check_layout.cmake).
# cmake -DBUILD=... -DPREFIX=... -DAPP_ID=... -DLAYOUT=check_layout.cmake -P this file
# What only the full build made before is taken away first, as a build of the target alone lacks it.
file(REMOVE ${BUILD}/share/doc/tidewell/changelog.gz ${BUILD}/share/man/man1/tidewell.1.gz)
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target tidewell
                OUTPUT_QUIET RESULT_VARIABLE built)
if(built)
  message(FATAL_ERROR "Building the target tidewell failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=
                        ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                OUTPUT_QUIET RESULT_VARIABLE installed)
if(installed)
  message(FATAL_ERROR "cmake --install ${BUILD} --prefix ${PREFIX} failed after the program's build")
endif()
set(HAVE_PROGRAM ON)
include(${LAYOUT})
file(REMOVE_RECURSE ${PREFIX})
