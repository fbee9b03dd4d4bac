# The PulseAudio backend (libpulse's headers only: the library is loaded with dlopen), its test on
# a private pulseaudio daemon, and the benchmark program that plays through it.

add_library(tw_output_pulse STATIC platform/audio/output/PulseOutput.cpp
  platform/audio/output/PulseLibrary.cpp platform/audio/output/PulseQueue.cpp)
target_include_directories(tw_output_pulse PUBLIC ${PROJECT_SOURCE_DIR})
target_include_directories(tw_output_pulse SYSTEM PRIVATE ${PULSE_INCLUDE_DIRS})
target_link_libraries(tw_output_pulse PUBLIC tw_log PRIVATE ${CMAKE_DL_LIBS})

if(TIDEWELL_BUILD_TESTS)
  # The copy of the stream's queue that a stop takes back from, without a server.
  tidewell_add_test(test_pulse_queue SOURCES tests/test_pulse_queue.cpp LIBS tw_output_pulse)
  # Each case starts a daemon of its own (server.sh) and records its null sink's monitor.
  tidewell_add_test(test_pulse_output
    SOURCES tests/test_pulse_output.cpp
    LIBS tw_output_pulse
    LABELS server
    TIMEOUT 60)
  target_compile_definitions(test_pulse_output PRIVATE
    TIDEWELL_PULSE_SERVER="${PROJECT_SOURCE_DIR}/tests/pulse/server.sh")
endif()

# Built in every configuration with the release build's flags, so that its figures are the
# program's own.
add_executable(bench_pulse_output bench/bench_pulse_output.cpp)
target_link_libraries(bench_pulse_output PRIVATE tw_output_pulse)
target_compile_options(bench_pulse_output PRIVATE -O3 -g -DNDEBUG)
