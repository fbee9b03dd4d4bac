# The platform's audio file services: URLs and strings (tw_cf), and the decoding and packet
# readers over libmpg123, libsndfile and libsoxr (tw_audiofile); their tests, fuzz target and
# benchmark.
pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(SOXR REQUIRED IMPORTED_TARGET soxr)

add_library(tw_cf STATIC platform/foundation/CoreFoundation.cpp)
target_include_directories(tw_cf PUBLIC ${PROJECT_SOURCE_DIR})

add_library(tw_audiofile STATIC
  platform/audio/file/AudioFile.cpp
  platform/audio/file/AudioFileContent.cpp
  platform/audio/file/DecodingReader.cpp
  platform/audio/file/ExtAudioFile.cpp
  platform/audio/file/FlacFrames.cpp
  platform/audio/file/IdleProcessors.cpp
  platform/audio/file/MpegFrames.cpp
  platform/audio/file/MpegIndex.cpp
  platform/audio/file/MpegPieces.cpp
  platform/audio/file/Mpg123Decoder.cpp
  platform/audio/file/OggLinks.cpp
  platform/audio/file/OpenAhead.cpp
  platform/audio/file/ParallelDecode.cpp
  platform/audio/file/ReaderOpen.cpp
  platform/audio/file/SndfileDecoder.cpp
  platform/audio/file/SoxrResampler.cpp)
target_include_directories(tw_audiofile PUBLIC ${PROJECT_SOURCE_DIR})
# libsndfile and libsoxr are loaded with dlopen when a song first needs them: their headers only.
target_include_directories(tw_audiofile SYSTEM PRIVATE ${SNDFILE_INCLUDE_DIRS} ${SOXR_INCLUDE_DIRS})
target_link_libraries(tw_audiofile
  PUBLIC tw_cf tw_log
  PRIVATE PkgConfig::MPG123 ${CMAKE_DL_LIBS})

if(TIDEWELL_BUILD_TESTS)
  # The slow and failing storage, preloaded by the tests that need it (see its source). Built
  # without the sanitizers, so that it preloads into any program.
  add_library(tw_slow_storage SHARED tests/storage/slow_storage.c)
  target_compile_options(tw_slow_storage PRIVATE -fno-sanitize=all)
  target_link_options(tw_slow_storage PRIVATE -fno-sanitize=all)
  target_link_libraries(tw_slow_storage PRIVATE ${CMAKE_DL_LIBS})
  set_target_properties(tw_slow_storage PROPERTIES
    OUTPUT_NAME tidewell-slow-storage LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)

  tidewell_add_test(test_audio_file
    SOURCES tests/test_audio_file.cpp tests/test_audio_file_errors.cpp
            tests/test_audio_file_packets.cpp tests/test_audio_file_urls.cpp
            tests/test_audio_file_claims.cpp
    LIBS tw_audiofile
    LABELS audiofile
    ENVIRONMENT LD_PRELOAD=$<TARGET_FILE:tw_slow_storage>)
  target_compile_definitions(test_audio_file PRIVATE TIDEWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  tidewell_add_test(test_parallel_decode SOURCES tests/test_parallel_decode.cpp LIBS tw_audiofile
    LABELS concurrency)
  target_compile_definitions(test_parallel_decode PRIVATE TIDEWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  tidewell_add_test(test_audio_file_ahead SOURCES tests/test_audio_file_ahead.cpp LIBS tw_audiofile
    LABELS concurrency)
  target_compile_definitions(test_audio_file_ahead PRIVATE TIDEWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  tidewell_add_test(test_audio_file_threads
    SOURCES tests/test_audio_file_threads.cpp
    LIBS tw_audiofile Threads::Threads
    LABELS concurrency)
  # The services' includes against their layers (docs/audio-file-layers.md).
  add_test(NAME audio_file_layers
    COMMAND ${CMAKE_COMMAND} -DDIR=${PROJECT_SOURCE_DIR}/platform/audio/file
            -P ${PROJECT_SOURCE_DIR}/tests/check_audio_file_layers.cmake)
  set_tests_properties(audio_file_layers PROPERTIES LABELS audiofile)
endif()

if(TIDEWELL_CLANG_EXTRAS)
  # The readers built again with coverage for the fuzzer, so that it sees their branches.
  set(TW_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
  add_library(tw_audiofile_fuzz STATIC
    platform/audio/file/AudioFile.cpp platform/audio/file/AudioFileContent.cpp
    platform/audio/file/DecodingReader.cpp platform/audio/file/ExtAudioFile.cpp
    platform/audio/file/FlacFrames.cpp platform/audio/file/IdleProcessors.cpp platform/audio/file/MpegFrames.cpp
    platform/audio/file/MpegIndex.cpp platform/audio/file/MpegPieces.cpp
    platform/audio/file/Mpg123Decoder.cpp platform/audio/file/OggLinks.cpp platform/audio/file/OpenAhead.cpp
    platform/audio/file/ParallelDecode.cpp
    platform/audio/file/ReaderOpen.cpp platform/audio/file/SndfileDecoder.cpp
    platform/audio/file/SoxrResampler.cpp platform/foundation/CoreFoundation.cpp)
  target_include_directories(tw_audiofile_fuzz PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(tw_audiofile_fuzz PRIVATE ${TW_FUZZ_FLAGS})
  target_link_libraries(tw_audiofile_fuzz PUBLIC tw_log
                                          PRIVATE PkgConfig::MPG123 PkgConfig::SNDFILE PkgConfig::SOXR)
  add_executable(fuzz_audio_file tests/fuzz/fuzz_audio_file.cpp)
  target_compile_options(fuzz_audio_file PRIVATE -fsanitize=fuzzer,address,undefined
                                                 -fno-sanitize-recover=undefined)
  target_link_options(fuzz_audio_file PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_audio_file PRIVATE tw_audiofile_fuzz)

  # The song source's open and pull over the same readers.
  add_executable(fuzz_song_source tests/fuzz/fuzz_song_source.cpp Classes/Reelstore.cpp)
  target_include_directories(fuzz_song_source PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(fuzz_song_source PRIVATE -fsanitize=fuzzer,address,undefined
                                                  -fno-sanitize-recover=undefined)
  target_link_options(fuzz_song_source PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_song_source PRIVATE tw_audiofile_fuzz tw_ring tw_log tw_thread)

  # The song's tags: the tag reader alone, arbitrary bytes as ID3 tags.
  add_executable(fuzz_song_tags tests/fuzz/fuzz_song_tags.cpp platform/audio/file/SongTags.cpp)
  target_include_directories(fuzz_song_tags PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(fuzz_song_tags PRIVATE -fsanitize=fuzzer,address,undefined
                                                -fno-sanitize-recover=undefined)
  target_link_options(fuzz_song_tags PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_song_tags PRIVATE tw_runloop PkgConfig::GLIB Threads::Threads)
  add_test(NAME fuzz_song_tags
    COMMAND fuzz_song_tags -seed=1 -max_total_time=30 -timeout=20 -max_len=4096
            -dict=${PROJECT_SOURCE_DIR}/tests/fuzz/song_tags.dict)
  set_tests_properties(fuzz_song_tags PROPERTIES LABELS fuzz TIMEOUT 120)

  # A short run of each in CI on freshly made seeds; tools/fuzz-audio-file runs longer. Inputs
  # that once failed are run as they are by both.
  add_test(NAME fuzz_audio_file_seeds
    COMMAND ${PROJECT_SOURCE_DIR}/tools/fuzz-audio-file --seeds ${PROJECT_BINARY_DIR}/fuzz-audio-seeds)
  set_tests_properties(fuzz_audio_file_seeds PROPERTIES LABELS fuzz FIXTURES_SETUP audio_seeds)
  file(GLOB TW_FUZZ_REGRESSIONS ${PROJECT_SOURCE_DIR}/tests/fuzz/regressions/*)
  foreach(target fuzz_audio_file fuzz_song_source)
    add_test(NAME ${target}_regressions COMMAND ${target} ${TW_FUZZ_REGRESSIONS})
    set_tests_properties(${target}_regressions PROPERTIES LABELS fuzz TIMEOUT 300)
    add_test(NAME ${target}
      COMMAND ${target} -seed=1 -max_total_time=30 -timeout=20 -rss_limit_mb=2048 -max_len=4096
              -close_fd_mask=2 ${PROJECT_BINARY_DIR}/fuzz-audio-seeds)
    set_tests_properties(${target} PROPERTIES LABELS fuzz FIXTURES_REQUIRED audio_seeds
                                              TIMEOUT 120)
  endforeach()
endif()

if(TIDEWELL_BUILD_BENCH)
  tidewell_add_bench(bench_audio_file
    SOURCES bench/bench_audio_file.cpp
    LIBS tw_audiofile PkgConfig::MPG123 PkgConfig::SOXR)
  target_compile_definitions(bench_audio_file PRIVATE TIDEWELL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # Memory against the song's length and the open's time before 2 GB of zeros, side by side.
  add_executable(bench_audio_file_memory bench/bench_audio_file_memory.cpp)
  target_link_libraries(bench_audio_file_memory PRIVATE tw_audiofile)
endif()
