# tidewell_add_test(NAME SOURCES a.cpp ... LIBS lib ... [LABELS concurrency realtime fuzz ...]
#                   [TIMEOUT seconds])
# Builds one GoogleTest executable and registers its tests with CTest. Each test fails once it has
# run for TIMEOUT seconds (120 unless given), so that a test that hangs fails on its own instead
# of holding the whole run until the preset's timeout.
function(tidewell_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_ENVIRONMENT)
    list(APPEND props ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
  set(props PROPERTIES ${props})
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    ${props}
    DISCOVERY_TIMEOUT 60)
endfunction()

# tidewell_add_bench(NAME SOURCES a.cpp ... LIBS lib ...)
function(tidewell_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()

# The RealtimeSanitizer runtime, for the clang-only checks. clang 19's driver does not take
# -fsanitize=realtime yet, but its runtime ships with Debian's libclang-rt-19-dev: a test links it
# whole (TIDEWELL_RTSAN_LINK, among its LIBS) and enters the real-time context around each
# callback itself, as the flag would do for a [[clang::nonblocking]] function.
if(TIDEWELL_CLANG_EXTRAS)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-resource-dir
                  OUTPUT_VARIABLE TIDEWELL_CLANG_RESOURCE_DIR OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(TIDEWELL_RTSAN_RUNTIME
      ${TIDEWELL_CLANG_RESOURCE_DIR}/lib/linux/libclang_rt.rtsan-${CMAKE_SYSTEM_PROCESSOR}.a)
  if(NOT EXISTS ${TIDEWELL_RTSAN_RUNTIME})
    message(FATAL_ERROR "RealtimeSanitizer runtime not found: ${TIDEWELL_RTSAN_RUNTIME}")
  endif()
  set(TIDEWELL_RTSAN_LINK -Wl,--whole-archive ${TIDEWELL_RTSAN_RUNTIME} -Wl,--no-whole-archive
                          -rdynamic ${CMAKE_DL_LIBS} -lrt -lm)
endif()
