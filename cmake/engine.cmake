# The playback engine's area: the audio session and output graph over SDL2, the assertion handler,
# Soundloom, and their tests and benchmark.

pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)

add_library(tw_audio_output STATIC platform/AudioSession.cpp platform/AudioGraph.cpp)
target_include_directories(tw_audio_output PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_audio_output PUBLIC tw_log PRIVATE tw_runloop PkgConfig::SDL2
                      Threads::Threads)

add_library(tw_assert STATIC platform/AssertionHandler.cpp)
target_include_directories(tw_assert PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_assert PUBLIC tw_log)

# The program adds the real readers (tw_audiofile).
if(TARGET tw_reelstore AND EXISTS ${PROJECT_SOURCE_DIR}/Classes/Soundloom.cpp)
add_library(tw_soundloom STATIC Classes/Soundloom.cpp)
target_include_directories(tw_soundloom PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_soundloom PUBLIC tw_reelstore tw_audio_output tw_assert)
endif()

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

