# The song source (Reelstore) and the platform's thread start, with their tests and benchmark.

add_library(tw_thread STATIC platform/foundation/Thread.cpp)
target_include_directories(tw_thread PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_thread PUBLIC tw_log Threads::Threads)

# The readers are not linked here: the program links the real ones (tw_audiofile), the tests
# either those or the scripted ones (tw_scripted_audiofile).
add_library(tw_reelstore STATIC Classes/Reelstore.cpp)
target_include_directories(tw_reelstore PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_reelstore PUBLIC tw_ring tw_log tw_cf tw_thread)

if(TIDEWELL_BUILD_TESTS OR TIDEWELL_BUILD_BENCH)
  # The audio file services with scripted behaviour, linked in place of the real readers.
  add_library(tw_scripted_audiofile STATIC tests/ScriptedAudioFile.cpp)
  target_include_directories(tw_scripted_audiofile PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tw_scripted_audiofile PUBLIC tw_cf)
endif()

if(TIDEWELL_BUILD_TESTS)
  # The song's open at launch, timed on slow storage (bench/slow-storage runs it with the shim).
  add_executable(bench_slow_open bench/bench_slow_open.cpp)
  target_include_directories(bench_slow_open PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(bench_slow_open PRIVATE tw_reelstore tw_audiofile ${CMAKE_DL_LIBS})

  tidewell_add_test(test_thread
    SOURCES tests/test_thread.cpp
    LIBS tw_thread
    LABELS concurrency)
  add_executable(thread_limit_child tests/thread_limit_child.cpp)
  target_link_libraries(thread_limit_child PRIVATE tw_thread)
  tidewell_add_test(test_thread_limits SOURCES tests/test_thread_limits.cpp)
  target_compile_definitions(test_thread_limits
    PRIVATE THREAD_LIMIT_CHILD="$<TARGET_FILE:thread_limit_child>")
  add_dependencies(test_thread_limits thread_limit_child)
  tidewell_add_test(test_reelstore
    SOURCES tests/test_reelstore.cpp tests/test_reelstore_support.cpp
    LIBS tw_reelstore tw_scripted_audiofile)
  tidewell_add_test(test_reelstore_packets
    SOURCES tests/test_reelstore_packets.cpp tests/test_reelstore_support.cpp
    LIBS tw_reelstore tw_scripted_audiofile)
  # Allocations of 8 MB fail in this one: AddressSanitizer's own limit, or an address-space limit
  # that the test sets where there is no AddressSanitizer.
  tidewell_add_test(test_reelstore_nomem
    SOURCES tests/test_reelstore_nomem.cpp tests/test_reelstore_support.cpp
    LIBS tw_reelstore tw_scripted_audiofile
    LABELS nomem
    ENVIRONMENT
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1:max_allocation_size_mb=6")
  tidewell_add_test(test_reelstore_concurrency
    SOURCES tests/test_reelstore_concurrency.cpp tests/test_reelstore_support.cpp
    LIBS tw_reelstore tw_scripted_audiofile
    LABELS concurrency)
  # The pull under RealtimeSanitizer (clang preset; cmake/testing.cmake).
  if(TIDEWELL_CLANG_EXTRAS)
    tidewell_add_test(test_reelstore_realtime
      SOURCES tests/test_reelstore_realtime.cpp
      LIBS tw_reelstore tw_scripted_audiofile ${TIDEWELL_RTSAN_LINK}
      LABELS realtime)
  endif()
  # With the real readers, on files the tests make with lame.
  if(TARGET tw_audiofile)
    tidewell_add_test(test_reelstore_files
      SOURCES tests/test_reelstore_files.cpp tests/test_reelstore_support.cpp
      LIBS tw_reelstore tw_audiofile)
    tidewell_add_test(test_reelstore_files_pull
      SOURCES tests/test_reelstore_files_pull.cpp tests/test_reelstore_support.cpp
      LIBS tw_reelstore tw_audiofile
      LABELS concurrency)
  endif()
endif()

if(TIDEWELL_BUILD_BENCH)
  tidewell_add_bench(bench_reelstore
    SOURCES bench/bench_reelstore.cpp
    LIBS tw_reelstore tw_scripted_audiofile)
  if(TARGET tw_audiofile)
    tidewell_add_bench(bench_reelstore_files
      SOURCES bench/bench_reelstore_files.cpp
      LIBS tw_reelstore tw_audiofile)
  endif()
endif()
