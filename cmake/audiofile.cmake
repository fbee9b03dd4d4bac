# The platform's audio file services: URLs and strings (tw_cf), and the decoding and packet
# readers over libmpg123, libsndfile and libsoxr (tw_audiofile); their tests, fuzz target and
# benchmark.
pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)

add_library(tw_cf STATIC platform/CoreFoundation.cpp)
target_include_directories(tw_cf PUBLIC ${PROJECT_SOURCE_DIR})

add_library(tw_audiofile STATIC
  platform/AudioFile.cpp
  platform/Mpg123Decoder.cpp
  platform/SndfileDecoder.cpp
  platform/SoxrResampler.cpp)
target_include_directories(tw_audiofile PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tw_audiofile
  PUBLIC tw_cf
  PRIVATE PkgConfig::MPG123 PkgConfig::SNDFILE PkgConfig::SOXR)

if(TIDEWELL_BUILD_TESTS)
  tidewell_add_test(test_audio_file
    SOURCES tests/test_audio_file.cpp tests/test_audio_file_errors.cpp
            tests/test_audio_file_packets.cpp tests/test_audio_file_urls.cpp
    LIBS tw_audiofile
    LABELS audiofile)
endif()
