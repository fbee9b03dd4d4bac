# The PipeWire output backend (libpipewire's headers only: the library is loaded with dlopen), its
# test on a private server, and the benchmark program that plays a PCM file through it.

add_library(tw_output_pipewire STATIC platform/audio/output/PipeWireOutput.cpp)
target_include_directories(tw_output_pipewire PUBLIC ${PROJECT_SOURCE_DIR})
target_include_directories(tw_output_pipewire SYSTEM PRIVATE ${PIPEWIRE_INCLUDE_DIRS})
target_link_libraries(tw_output_pipewire PUBLIC tw_log PRIVATE ${CMAKE_DL_LIBS})
