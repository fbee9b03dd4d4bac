# The playback engine's area: the audio session, the output graph and the output core over its
# backends (platform/audio/output), the assertion handler, Soundloom, and their tests and
# benchmark.

pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(PULSE REQUIRED libpulse)
pkg_check_modules(PIPEWIRE REQUIRED libpipewire-0.3)
pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)

# The sound servers' backends, each with its own tests (libpulse, libpipewire and libjack are
# loaded with dlopen: their headers only).
include(cmake/output-pulse.cmake OPTIONAL)
include(cmake/output-pipewire.cmake OPTIONAL)
include(cmake/output-jack.cmake OPTIONAL)

add_library(tw_audio_output STATIC platform/audio/AudioSession.cpp platform/audio/AudioGraph.cpp
  platform/audio/output/RealtimePriority.cpp platform/audio/output/OutputCore.cpp
  platform/audio/output/OutputRender.cpp platform/audio/output/SdlOutput.cpp
  platform/audio/output/DeviceClose.cpp
  platform/audio/output/SilentOutput.cpp)
# SDL2's headers only: it is loaded with dlopen when the SDL backend first opens.
target_include_directories(tw_audio_output PUBLIC ${PROJECT_SOURCE_DIR}
                           PRIVATE ${SDL2_INCLUDE_DIRS})
target_compile_options(tw_audio_output PRIVATE ${SDL2_CFLAGS_OTHER})
target_link_libraries(tw_audio_output PUBLIC tw_log tw_thread
                      PRIVATE tw_runloop PkgConfig::GIO Threads::Threads ${CMAKE_DL_LIBS}
                      $<TARGET_NAME_IF_EXISTS:tw_output_pipewire>
                      $<TARGET_NAME_IF_EXISTS:tw_output_pulse>
                      $<TARGET_NAME_IF_EXISTS:tw_output_jack>)
if(TIDEWELL_DEV_BACKEND_STUBS)
  target_sources(tw_audio_output PRIVATE ${TIDEWELL_DEV_BACKEND_STUBS})
endif()

add_library(tw_assert STATIC platform/foundation/AssertionHandler.cpp)
target_include_directories(tw_assert PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_assert PUBLIC tw_log)

if(TIDEWELL_BUILD_TESTS)
  # Tests that play through SDL use its dummy or disk driver: no sound card is needed.
  tidewell_add_test(test_audio_session
    SOURCES tests/test_audio_session.cpp
    LIBS tw_audio_output tw_runloop PkgConfig::SDL2
    LABELS concurrency)
  tidewell_add_test(test_audio_graph
    SOURCES tests/test_audio_graph.cpp
    LIBS tw_audio_output tw_runloop
    LABELS concurrency)
endif()

# Soundloom needs the song source (tw_reelstore), whose area is included before this one.
# The program adds the real readers (tw_audiofile).
add_library(tw_soundloom STATIC Classes/Soundloom.cpp)
target_include_directories(tw_soundloom PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_soundloom PUBLIC tw_reelstore tw_audio_output tw_assert tw_runloop)

if(TIDEWELL_BUILD_TESTS)
  # Soundloom against a recording double of the session and graph calls: the set-up's steps,
  # checks and log lines, the transport and the teardown, with no device at all.
  tidewell_add_test(test_soundloom_steps
    SOURCES tests/test_soundloom_steps.cpp tests/test_soundloom_platform_double.cpp
            tests/test_soundloom_fixture.cpp Classes/Soundloom.cpp
    LIBS tw_reelstore tw_audiofile tw_assert tw_log tw_runloop)
  target_compile_definitions(test_soundloom_steps PRIVATE
                             TIDEWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")

  # Soundloom's render callback driven by hand, and Soundloom on the real graph.
  tidewell_add_test(test_soundloom
    SOURCES tests/test_soundloom.cpp tests/test_soundloom_fixture.cpp
    LIBS tw_soundloom tw_reelstore tw_audiofile tw_runloop PkgConfig::SDL2
    LABELS concurrency)
endif()

if(TIDEWELL_CLANG_EXTRAS)
  # The render callback under RealtimeSanitizer (cmake/testing.cmake).
  tidewell_add_test(test_soundloom_realtime
    SOURCES tests/test_soundloom_realtime.cpp tests/test_soundloom_fixture.cpp
    LIBS tw_soundloom tw_reelstore tw_audiofile tw_runloop
         ${TIDEWELL_RTSAN_LINK}
    LABELS realtime)
endif()

if(TIDEWELL_BUILD_BENCH)
  tidewell_add_bench(bench_render
    SOURCES bench/bench_render.cpp tests/test_soundloom_fixture.cpp
    LIBS tw_soundloom tw_reelstore tw_audiofile tw_runloop)
endif()

# Playing through real sound servers that the tests start themselves (tests/pipewire, tests/pulse).
# They run the installed program, so they are added once the application's area has said whether
# it builds one.
function(tidewell_add_server_tests)
  if(NOT (TIDEWELL_BUILD_TESTS AND TIDEWELL_HAVE_PROGRAM))
    return()
  endif()
  foreach(tool pipewire wireplumber pipewire-pulse pulseaudio parec pactl dbus-daemon mpg123 lame)
    find_program(TIDEWELL_TOOL_${tool} ${tool})
    if(NOT TIDEWELL_TOOL_${tool})
      message(WARNING "${tool} is missing: the sound-server playback tests are not built")
      return()
    endif()
  endforeach()
  add_executable(test_audio_server tests/test_audio_server.cpp tests/test_audio_server_presses.cpp)
  target_link_libraries(test_audio_server PRIVATE tw_audio_output tw_runloop GTest::gtest
                        GTest::gtest_main)
  target_include_directories(test_audio_server PRIVATE ${PROJECT_SOURCE_DIR})
  # The installed layout that app.cmake's app_install fixture makes (app.cmake comes later).
  target_compile_definitions(test_audio_server PRIVATE
    TIDEWELL_TEST_PREFIX="${PROJECT_BINARY_DIR}/test-prefix"
    TIDEWELL_SONG="${PROJECT_SOURCE_DIR}/Resources/midnight-ride.mp3"
    TIDEWELL_LSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/lsan.supp"
    TIDEWELL_PIPEWIRE_SERVER="${PROJECT_SOURCE_DIR}/tests/pipewire/server.sh"
    TIDEWELL_PIPEWIRE_RECORD="${PROJECT_SOURCE_DIR}/tests/pipewire/record.sh"
    TIDEWELL_PULSE_SERVER="${PROJECT_SOURCE_DIR}/tests/pulse/server.sh")
  # One case at a time plays through a server (each has its own, but players built with
  # AddressSanitizer beside one another drop frames that a desktop would not); the rest of the
  # suite runs meanwhile. One label only: the discovered tests' properties are written out as a
  # flat list, so a list-valued LABELS shifts every property after it.
  gtest_discover_tests(test_audio_server
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS server FIXTURES_REQUIRED app_installed TIMEOUT 300
               RESOURCE_LOCK sound_server PROCESSORS 2
    DISCOVERY_TIMEOUT 60)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tidewell_add_server_tests)
