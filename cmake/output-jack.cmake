# The JACK backend (libjack's headers only: the library is loaded with dlopen), and its test of
# the installed program on a private jackd.

add_library(tw_output_jack STATIC platform/audio/output/JackOutput.cpp)
target_include_directories(tw_output_jack PUBLIC ${PROJECT_SOURCE_DIR})
target_include_directories(tw_output_jack SYSTEM PRIVATE ${JACK_INCLUDE_DIRS})
target_link_libraries(tw_output_jack PUBLIC tw_log PRIVATE ${CMAKE_DL_LIBS})

# The test runs the installed program, so it is added once the application's area has said
# whether it builds one. Its recorder is a JACK client of the test's own, linked with libjack.
function(tidewell_add_jack_tests)
  if(NOT (TIDEWELL_BUILD_TESTS AND TIDEWELL_HAVE_PROGRAM))
    return()
  endif()
  foreach(tool jackd jack_lsp mpg123 lame)
    find_program(TIDEWELL_TOOL_${tool} ${tool})
    if(NOT TIDEWELL_TOOL_${tool})
      message(WARNING "${tool} is missing: the JACK playback test is not built")
      return()
    endif()
  endforeach()
  add_executable(test_jack_output tests/test_jack_output.cpp)
  target_link_libraries(test_jack_output PRIVATE tw_output_jack PkgConfig::JACK GTest::gtest
                        GTest::gtest_main)
  target_include_directories(test_jack_output PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(test_jack_output PRIVATE
    TIDEWELL_TEST_PREFIX="${PROJECT_BINARY_DIR}/test-prefix"
    TIDEWELL_SONG="${PROJECT_SOURCE_DIR}/Resources/midnight-ride.mp3"
    TIDEWELL_LSAN_SUPPRESSIONS="${PROJECT_SOURCE_DIR}/tests/lsan.supp"
    TIDEWELL_JACK_SERVER="${PROJECT_SOURCE_DIR}/tests/jack/server.sh")
  gtest_discover_tests(test_jack_output
    WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
    PROPERTIES LABELS server FIXTURES_REQUIRED app_installed TIMEOUT 120
               RESOURCE_LOCK sound_server PROCESSORS 2
    DISCOVERY_TIMEOUT 60)
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tidewell_add_jack_tests)
