# The PipeWire output backend (libpipewire's headers only: the library is loaded with dlopen), its
# test on a private server, and the benchmark program that plays a PCM file through it.

add_library(tw_output_pipewire STATIC platform/audio/output/PipeWireOutput.cpp)
target_include_directories(tw_output_pipewire PUBLIC ${PROJECT_SOURCE_DIR})
target_include_directories(tw_output_pipewire SYSTEM PRIVATE ${PIPEWIRE_INCLUDE_DIRS})
target_link_libraries(tw_output_pipewire PUBLIC tw_log PRIVATE ${CMAKE_DL_LIBS})

if(TIDEWELL_BUILD_TESTS)
  # Each test starts a private PipeWire server of its own (tests/pipewire/server.sh).
  tidewell_add_test(test_pipewire_output
    SOURCES tests/test_pipewire_output.cpp
    LIBS tw_output_pipewire
    LABELS server)
  target_compile_definitions(test_pipewire_output PRIVATE
    TIDEWELL_PIPEWIRE_SERVER="${PROJECT_SOURCE_DIR}/tests/pipewire/server.sh"
    TIDEWELL_PIPEWIRE_RECORD="${PROJECT_SOURCE_DIR}/tests/pipewire/record.sh")
endif()

# Built in every configuration with the release build's flags, so that its figures are the
# program's own.
add_executable(bench_pipewire_output bench/bench_pipewire_output.cpp)
target_link_libraries(bench_pipewire_output PRIVATE tw_output_pipewire)
target_compile_options(bench_pipewire_output PRIVATE -O3 -g -DNDEBUG)
