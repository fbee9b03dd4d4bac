# The platform log, the virtual-memory service and MirrorRing, with their tests and benchmark.
add_library(tw_log STATIC platform/Log.cpp)
target_include_directories(tw_log PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_log PUBLIC Threads::Threads)

add_library(tw_vm STATIC platform/VirtualMemory.cpp)
target_include_directories(tw_vm PUBLIC ${PROJECT_SOURCE_DIR})

add_library(tw_ring STATIC Classes/MirrorRing.cpp)
target_include_directories(tw_ring PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_ring PUBLIC tw_vm)
