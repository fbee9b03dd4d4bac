# The real-time hand-over, the platform log, the virtual-memory service and MirrorRing, with their
# tests and benchmark.
add_library(tw_handover STATIC platform/foundation/Handover.cpp)
target_include_directories(tw_handover PUBLIC ${PROJECT_SOURCE_DIR})

add_library(tw_log STATIC platform/foundation/Log.cpp)
target_include_directories(tw_log PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_log PUBLIC tw_handover Threads::Threads)

add_library(tw_vm STATIC platform/foundation/VirtualMemory.cpp)
target_include_directories(tw_vm PUBLIC ${PROJECT_SOURCE_DIR})

add_library(tw_ring STATIC Classes/MirrorRing.cpp)
target_include_directories(tw_ring PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_ring PUBLIC tw_vm)

if(TIDEWELL_BUILD_TESTS)
  tidewell_add_test(test_handover SOURCES tests/test_handover.cpp LIBS tw_handover Threads::Threads
    LABELS concurrency TIMEOUT 60)
  tidewell_add_test(test_log SOURCES tests/test_log.cpp LIBS tw_log LABELS concurrency)
  add_executable(log_exit_child tests/log_exit_child.cpp)
  target_link_libraries(log_exit_child PRIVATE tw_log)
  tidewell_add_test(test_log_exit SOURCES tests/test_log_exit.cpp LABELS concurrency)
  target_compile_definitions(test_log_exit PRIVATE LOG_EXIT_CHILD="$<TARGET_FILE:log_exit_child>")
  add_dependencies(test_log_exit log_exit_child)
  tidewell_add_test(test_virtual_memory SOURCES tests/test_virtual_memory.cpp LIBS tw_vm)
  tidewell_add_test(test_mirror_ring SOURCES tests/test_mirror_ring.cpp LIBS tw_ring)
  # 1 GiB in 2-byte pulls: about 15 s under AddressSanitizer, about 5 minutes under
  # ThreadSanitizer, so it gets a longer time limit than the rest.
  add_executable(test_mirror_ring_stress tests/test_mirror_ring_stress.cpp)
  target_link_libraries(test_mirror_ring_stress PRIVATE tw_ring Threads::Threads GTest::gtest
                                                        GTest::gtest_main)
  add_test(NAME MirrorRingStress.EveryByteArrivesInOrderOverOneGibibyte
    COMMAND test_mirror_ring_stress WORKING_DIRECTORY ${PROJECT_BINARY_DIR})
  set_tests_properties(MirrorRingStress.EveryByteArrivesInOrderOverOneGibibyte
    PROPERTIES LABELS concurrency TIMEOUT 1800)
endif()

# The render thread's calls into the ring and the log, under RealtimeSanitizer.
if(TIDEWELL_BUILD_TESTS AND TIDEWELL_CLANG_EXTRAS)
  tidewell_add_test(test_realtime_ring_log SOURCES tests/test_realtime_ring_log.cpp
    LIBS tw_ring tw_log tw_thread LABELS realtime)
  target_link_libraries(test_realtime_ring_log PRIVATE ${TIDEWELL_RTSAN_LINK})
endif()

if(TIDEWELL_BUILD_BENCH)
  pkg_check_modules(JACK REQUIRED IMPORTED_TARGET jack)
  find_package(Boost REQUIRED)
  tidewell_add_bench(bench_mirror_ring SOURCES bench/bench_mirror_ring.cpp
    LIBS tw_ring Boost::headers PkgConfig::JACK Threads::Threads)
endif()
