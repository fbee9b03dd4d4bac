# Checks that an installed prefix holds every file of the program in its place.
# cmake -DPREFIX=... -DAPP_ID=... -DHAVE_PROGRAM=ON|OFF -P check_layout.cmake
set(expected
  share/tidewell/Info.ini
  share/tidewell/MainWindow.ui
  share/tidewell/Gallerine.ui
  share/tidewell/midnight-ride.mp3
  share/applications/${APP_ID}.desktop
  share/icons/hicolor/scalable/apps/${APP_ID}.svg
  share/metainfo/${APP_ID}.metainfo.xml
  share/doc/tidewell/copyright
  share/doc/tidewell/changelog.gz
  share/man/man1/tidewell.1.gz)
if(HAVE_PROGRAM)
  list(APPEND expected bin/tidewell)
endif()
set(missing)
foreach(file IN LISTS expected)
  if(NOT EXISTS ${PREFIX}/${file})
    list(APPEND missing ${file})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "Missing from ${PREFIX}: ${missing}")
endif()
if(HAVE_PROGRAM)
  execute_process(COMMAND test -x ${PREFIX}/bin/tidewell RESULT_VARIABLE not_executable)
  if(not_executable)
    message(FATAL_ERROR "${PREFIX}/bin/tidewell is not executable")
  endif()
endif()
