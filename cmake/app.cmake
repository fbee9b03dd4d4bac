# The application framework over GTK 4, the bundle, the program `tidewell`, its install rules,
# and their tests. The build tree has the installed layout: bin/tidewell beside share/tidewell/.
pkg_check_modules(GTK4 REQUIRED IMPORTED_TARGET gtk4)

add_library(tw_app STATIC
  platform/app/Application.cpp
  platform/app/Bundle.cpp
  platform/app/CommandLine.cpp
  platform/app/CustomObject.cpp
  platform/app/LogFilter.cpp
  platform/app/MainInterface.cpp
  platform/app/Object.cpp
  platform/app/PlayerControls.cpp
  platform/app/ReleasePool.cpp
  platform/app/Screen.cpp
  platform/app/SuspendInhibit.cpp platform/app/SessionBus.cpp
  platform/app/TerminalScreen.cpp
  platform/app/View.cpp
  platform/app/ViewController.cpp
  platform/app/WindowIcon.cpp)
target_include_directories(tw_app PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_app PUBLIC tw_log tw_runloop PRIVATE tw_audio_output PkgConfig::GTK4)
# --version prints the project's version.
set_source_files_properties(platform/app/CommandLine.cpp PROPERTIES
  COMPILE_DEFINITIONS TIDEWELL_VERSION="${PROJECT_VERSION}")

# The bundle's files, copied to where the program finds them from bin/.
set(TIDEWELL_BUNDLE_DIR ${PROJECT_BINARY_DIR}/share/tidewell)
set(TIDEWELL_BUNDLE_FILES Info.ini MainWindow.ui Gallerine.ui)
if(EXISTS ${PROJECT_SOURCE_DIR}/Resources/midnight-ride.mp3)
  list(APPEND TIDEWELL_BUNDLE_FILES midnight-ride.mp3)
else()
  message(WARNING "Resources/midnight-ride.mp3 is missing: the bundle has no song")
endif()
set(bundle_outputs)
foreach(file IN LISTS TIDEWELL_BUNDLE_FILES)
  add_custom_command(
    OUTPUT ${TIDEWELL_BUNDLE_DIR}/${file}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/Resources/${file}
            ${TIDEWELL_BUNDLE_DIR}/${file}
    DEPENDS ${PROJECT_SOURCE_DIR}/Resources/${file}
    COMMENT "Bundle: ${file}")
  list(APPEND bundle_outputs ${TIDEWELL_BUNDLE_DIR}/${file})
endforeach()
set(TIDEWELL_APP_ID org.tidewell.Tidewell)
# The icon in the theme's layout beside the bundle, where the window looks for it.
set(TIDEWELL_ICON_DIR share/icons/hicolor/scalable/apps)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/${TIDEWELL_ICON_DIR}/${TIDEWELL_APP_ID}.svg
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/Resources/${TIDEWELL_APP_ID}.svg
          ${PROJECT_BINARY_DIR}/${TIDEWELL_ICON_DIR}/${TIDEWELL_APP_ID}.svg
  DEPENDS ${PROJECT_SOURCE_DIR}/Resources/${TIDEWELL_APP_ID}.svg
  COMMENT "Icon: ${TIDEWELL_APP_ID}.svg")
add_custom_target(tw_bundle ALL DEPENDS ${bundle_outputs}
  ${PROJECT_BINARY_DIR}/${TIDEWELL_ICON_DIR}/${TIDEWELL_APP_ID}.svg)

install(FILES ${bundle_outputs} DESTINATION share/tidewell)
install(FILES Resources/${TIDEWELL_APP_ID}.desktop DESTINATION share/applications)
install(FILES Resources/${TIDEWELL_APP_ID}.svg DESTINATION ${TIDEWELL_ICON_DIR})
install(FILES Resources/${TIDEWELL_APP_ID}.metainfo.xml DESTINATION share/metainfo)

# The song's tags, for the player controls: libmpg123's ID3 reader over the file's bytes in
# memory, read on a thread of their own, handed over on the main loop.
add_library(tw_songtags STATIC platform/audio/file/SongTags.cpp)
target_include_directories(tw_songtags PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_songtags PUBLIC tw_runloop Threads::Threads
                                  PRIVATE PkgConfig::MPG123 PkgConfig::GLIB)
if(TARGET fuzz_song_tags)
  # The tag fuzzer (cmake/audiofile.cmake) builds the same source.
  target_link_libraries(fuzz_song_tags PRIVATE PkgConfig::MPG123)
endif()
if(TIDEWELL_BUILD_TESTS)
  # Run with the slow storage preloaded, so that the tests count and slow the tag reads.
  tidewell_add_test(test_song_tags
    SOURCES tests/test_song_tags.cpp
    LIBS tw_songtags PkgConfig::GLIB ${CMAKE_DL_LIBS}
    LABELS audiofile
    ENVIRONMENT LD_PRELOAD=$<TARGET_FILE:tw_slow_storage>)
endif()

# The program needs the engine and the song source.
if(TARGET tw_soundloom AND TARGET tw_reelstore)
  add_executable(tidewell main.cpp Classes/Harborlight.cpp Classes/Gallerine.cpp)
  target_link_libraries(tidewell PRIVATE tw_app tw_soundloom tw_reelstore tw_audiofile tw_songtags)
  set_target_properties(tidewell PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  add_dependencies(tidewell tw_bundle)
  install(TARGETS tidewell RUNTIME DESTINATION bin)
  set(TIDEWELL_HAVE_PROGRAM ON)
else()
  message(STATUS "tidewell: the engine (tw_soundloom) or the song source (tw_reelstore) is not there yet")
  set(TIDEWELL_HAVE_PROGRAM OFF)
endif()

if(TIDEWELL_BUILD_TESTS)
  # The app tests run from bin/, so that the main bundle is the build tree's.
  tidewell_add_test(test_app
    SOURCES tests/test_app.cpp tests/test_app_terminal.cpp
    LIBS tw_app PkgConfig::GTK4)
  set_target_properties(test_app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  add_dependencies(test_app tw_bundle)

  tidewell_add_test(test_app_window
    SOURCES tests/test_app_window.cpp
    LIBS tw_app PkgConfig::GTK4
    LABELS display
    ENVIRONMENT LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp)
  set_target_properties(test_app_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  add_dependencies(test_app_window tw_bundle)

  tidewell_add_test(test_mpris_window
    SOURCES tests/test_mpris_window.cpp
    LIBS tw_app PkgConfig::GTK4
    LABELS display
    ENVIRONMENT LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp)
  set_target_properties(test_mpris_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  add_dependencies(test_mpris_window tw_bundle)

  # The installed layout in a prefix of its own, for the checks of the installed files and the
  # end-to-end runs.
  set(TIDEWELL_TEST_PREFIX ${PROJECT_BINARY_DIR}/test-prefix)
  add_test(NAME app_install
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=
            ${CMAKE_COMMAND} --install ${PROJECT_BINARY_DIR} --prefix ${TIDEWELL_TEST_PREFIX})
  set_tests_properties(app_install PROPERTIES FIXTURES_SETUP app_installed)
  add_test(NAME app_desktop_file_valid
    COMMAND desktop-file-validate ${TIDEWELL_TEST_PREFIX}/share/applications/${TIDEWELL_APP_ID}.desktop)
  add_test(NAME app_metainfo_valid
    COMMAND appstreamcli validate --no-net
            ${TIDEWELL_TEST_PREFIX}/share/metainfo/${TIDEWELL_APP_ID}.metainfo.xml)
  add_test(NAME app_installed_layout
    COMMAND ${CMAKE_COMMAND} -DPREFIX=${TIDEWELL_TEST_PREFIX} -DAPP_ID=${TIDEWELL_APP_ID}
            -DHAVE_PROGRAM=${TIDEWELL_HAVE_PROGRAM} -P ${PROJECT_SOURCE_DIR}/tests/e2e/check_layout.cmake)
  set_tests_properties(app_desktop_file_valid app_metainfo_valid app_installed_layout
    PROPERTIES FIXTURES_REQUIRED app_installed)
  add_test(NAME app_manual_page_renders_cleanly
    COMMAND ${CMAKE_COMMAND} -DPAGE=${PROJECT_SOURCE_DIR}/Resources/debian/tidewell.1
            -P ${PROJECT_SOURCE_DIR}/tests/check_manual_page.cmake)
endif()
if(TIDEWELL_BUILD_TESTS AND TIDEWELL_HAVE_PROGRAM)
  # The README's install after tools/run, which builds the program's target alone. It runs
  # after app_install, which reads the files this one takes away and makes again.
  add_test(NAME app_install_after_program_build
    COMMAND ${CMAKE_COMMAND} -DBUILD=${PROJECT_BINARY_DIR} -DPREFIX=${PROJECT_BINARY_DIR}/readme-prefix
            -DAPP_ID=${TIDEWELL_APP_ID} -DLAYOUT=${PROJECT_SOURCE_DIR}/tests/e2e/check_layout.cmake
            -P ${PROJECT_SOURCE_DIR}/tests/e2e/check_install_after_program.cmake)
  set_tests_properties(app_install_after_program_build PROPERTIES FIXTURES_REQUIRED app_installed)
endif()

# End-to-end: the installed program in the test prefix, the song decoded by mpg123 to compare.
if(TIDEWELL_BUILD_TESTS AND TIDEWELL_HAVE_PROGRAM)
  add_executable(test_e2e tests/e2e/test_e2e.cpp)
  target_link_libraries(test_e2e PRIVATE GTest::gtest GTest::gtest_main util)
  # The engine's header, for the ramp its pauses and resumes fade with.
  target_include_directories(test_e2e PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(test_e2e PRIVATE
    TIDEWELL_TEST_PREFIX="${TIDEWELL_TEST_PREFIX}"
    TIDEWELL_SONG="${PROJECT_SOURCE_DIR}/Resources/midnight-ride.mp3"
    TIDEWELL_LSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  # Each run takes about three cores (the program playing flat out on the disk driver, its
  # refills, the test reading the capture): PROCESSORS keeps ctest -j from starving them.
  gtest_discover_tests(test_e2e
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS e2e FIXTURES_REQUIRED app_installed TIMEOUT 300 PROCESSORS 3
    DISCOVERY_TIMEOUT 60)
  # Under ThreadSanitizer, the whole program's threads in one run on the terminal screen (the
  # window's run is left out: GLib's own threads synchronise where the sanitizer cannot see).
  if(CMAKE_CXX_FLAGS MATCHES "sanitize=thread")
    add_test(NAME e2e_terminal_threads
      COMMAND test_e2e --gtest_filter=EndToEnd.PauseAndResumeMidSongLosesAndRepeatsNothing
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
    set_tests_properties(e2e_terminal_threads PROPERTIES
      LABELS "e2e;concurrency" FIXTURES_REQUIRED app_installed TIMEOUT 300)
  endif()
endif()

# The desktop's player controls end to end, each test under a session bus of its own.
if(TIDEWELL_BUILD_TESTS AND TIDEWELL_HAVE_PROGRAM)
  pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
  add_executable(test_mpris tests/e2e/test_mpris.cpp)
  target_link_libraries(test_mpris PRIVATE GTest::gtest GTest::gtest_main PkgConfig::GIO)
  target_include_directories(test_mpris PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(test_mpris PRIVATE
    TIDEWELL_TEST_PREFIX="${TIDEWELL_TEST_PREFIX}"
    TIDEWELL_SONG="${PROJECT_SOURCE_DIR}/Resources/midnight-ride.mp3"
    TIDEWELL_LSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  foreach(case IN ITEMS
      Mpris.BusNameAndEveryPropertyBeforeTheFirstPress
      Mpris.BusCallsAlonePlayTheWholeSongAndEveryChangeIsSignalled
      Mpris.KeysOnTheScreenAreSignalledToo
      Mpris.SecondInstanceTakesANameOfItsOwn
      Mpris.SecondWindowLaunchRaisesTheRunningOneAndEnds
      Mpris.TitleAndArtistComeFromTheSongsTags
      Mpris.WindowRaisesAndKeepsTheSessionAwakeOnlyWhilePlaying
      Screens/MprisWithoutBus.OneLogLineAndNoToolkitWarning/Terminal
      Screens/MprisWithoutBus.OneLogLineAndNoToolkitWarning/Window)
    add_test(NAME mpris.${case}
      COMMAND dbus-run-session -- $<TARGET_FILE:test_mpris> --gtest_filter=${case}
      WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
    set_tests_properties(mpris.${case} PROPERTIES
      LABELS "e2e;mpris" FIXTURES_REQUIRED app_installed TIMEOUT 300 PROCESSORS 3
      ENVIRONMENT "GTK_A11Y=none;NO_AT_BRIDGE=1")
  endforeach()
endif()

# What assistive technology reads of the window, under a session bus and an AT-SPI bus of its own.
# The script runs on the system's Python, where Debian's pyatspi is.
if(TIDEWELL_BUILD_TESTS AND TIDEWELL_HAVE_PROGRAM)
  find_program(TIDEWELL_AT_SPI_BUS_LAUNCHER at-spi-bus-launcher
    PATHS /usr/libexec /usr/lib/at-spi2-core NO_DEFAULT_PATH)
  if(NOT TIDEWELL_AT_SPI_BUS_LAUNCHER)
    set(TIDEWELL_AT_SPI_BUS_LAUNCHER /usr/libexec/at-spi-bus-launcher)
  endif()
  add_executable(test_accessibility tests/e2e/test_accessibility.cpp)
  target_link_libraries(test_accessibility PRIVATE GTest::gtest GTest::gtest_main PkgConfig::GIO)
  target_include_directories(test_accessibility PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(test_accessibility PRIVATE
    TIDEWELL_TEST_PREFIX="${TIDEWELL_TEST_PREFIX}"
    TIDEWELL_AT_SPI_BUS_LAUNCHER="${TIDEWELL_AT_SPI_BUS_LAUNCHER}"
    TIDEWELL_READ_PLAY_BUTTON="${PROJECT_SOURCE_DIR}/tests/e2e/read_play_button.py"
    TIDEWELL_LSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  add_test(NAME accessibility.Accessibility.TheButtonSaysWhetherTheSongPlaysAndNoPixelChanges
    COMMAND dbus-run-session -- $<TARGET_FILE:test_accessibility>
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  set_tests_properties(accessibility.Accessibility.TheButtonSaysWhetherTheSongPlaysAndNoPixelChanges
    PROPERTIES LABELS "e2e;display" FIXTURES_REQUIRED app_installed TIMEOUT 300 PROCESSORS 3
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endif()

# The command line end to end: each answer, and nothing opened.
if(TIDEWELL_BUILD_TESTS AND TIDEWELL_HAVE_PROGRAM)
  add_executable(test_command_line tests/e2e/test_command_line.cpp)
  target_link_libraries(test_command_line PRIVATE GTest::gtest GTest::gtest_main)
  target_include_directories(test_command_line PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(test_command_line PRIVATE
    TIDEWELL_TEST_PREFIX="${TIDEWELL_TEST_PREFIX}"
    TIDEWELL_VERSION="${PROJECT_VERSION}"
    TIDEWELL_LSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  gtest_discover_tests(test_command_line
    TEST_PREFIX app_command_line.
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS e2e FIXTURES_REQUIRED app_installed TIMEOUT 300
    DISCOVERY_TIMEOUT 60)
endif()

# The shell's classes with the real engine and song source.
if(TIDEWELL_BUILD_TESTS AND TIDEWELL_HAVE_PROGRAM)
  tidewell_add_test(test_app_shell
    SOURCES tests/test_app_shell.cpp Classes/Harborlight.cpp Classes/Gallerine.cpp
    LIBS tw_app tw_soundloom tw_reelstore tw_audiofile tw_songtags PkgConfig::GTK4
    ENVIRONMENT SDL_AUDIODRIVER=dummy)
  set_target_properties(test_app_shell PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  add_dependencies(test_app_shell tw_bundle)
endif()

# End-to-end under hostile conditions: hostile songs in the bundle, job control on a terminal,
# standard input closed, the display killed, the session bus killed.
if(TIDEWELL_BUILD_TESTS AND TIDEWELL_HAVE_PROGRAM)
  add_executable(test_e2e_hostile tests/e2e/test_e2e_hostile.cpp tests/e2e/test_e2e_hostile_screens.cpp
                                tests/e2e/test_e2e_bus.cpp)
  target_link_libraries(test_e2e_hostile PRIVATE GTest::gtest GTest::gtest_main util)
  target_include_directories(test_e2e_hostile PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(test_e2e_hostile PRIVATE
    TIDEWELL_TEST_PREFIX="${TIDEWELL_TEST_PREFIX}"
    TIDEWELL_LSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/lsan.supp"
    TIDEWELL_SLOW_STORAGE="$<TARGET_FILE:tw_slow_storage>")
  add_dependencies(test_e2e_hostile tw_slow_storage)
  gtest_discover_tests(test_e2e_hostile
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS e2e FIXTURES_REQUIRED app_installed TIMEOUT 300 PROCESSORS 3
    DISCOVERY_TIMEOUT 60)
endif()
# The Debian package.
include(${PROJECT_SOURCE_DIR}/cmake/package.cmake)
