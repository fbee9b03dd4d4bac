# Checks that the audio file services include in one direction only (docs/audio-file-layers.md):
# each file of platform/audio/file includes headers of its own layer or of a layer below it, no two
# services include each other, and every file has its layer here.
# cmake -DDIR=<source>/platform/audio/file -P check_audio_file_layers.cmake
cmake_minimum_required(VERSION 3.25)

# The layers from the bottom up, as the design note draws them: a service (its .h and .cpp) and
# its layer. SongTags stands beside them and includes none of them.
set(layers
  AudioFileStatus:0 AudioFileContent:0 IdleProcessors:0 SongTags:0
  MpegFrames:1 MpegPieces:1 MpegIndex:1 OggLinks:1 FlacFrames:1
  Mpg123Decoder:2 SndfileDecoder:2 SoxrResampler:2 ParallelDecode:2
  ReaderOpen:3
  AudioFile:4 ExtAudioFile:4 OpenAhead:4 DecodingReader:4)
foreach(entry IN LISTS layers)
  string(REPLACE ":" ";" pair ${entry})
  list(GET pair 0 service)
  list(GET pair 1 layer)
  set(layer_${service} ${layer})
endforeach()

set(problems)
set(edges)
file(GLOB files RELATIVE ${DIR} ${DIR}/*.h ${DIR}/*.cpp)
list(SORT files)
foreach(file IN LISTS files)
  get_filename_component(service ${file} NAME_WE)
  if(NOT DEFINED layer_${service})
    list(APPEND problems "${file} is in no layer: give it one here and in the note")
    continue()
  endif()
  file(STRINGS ${DIR}/${file} includes REGEX "^#include \"platform/audio/file/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"platform/audio/file/([A-Za-z0-9_]+)\\.h\".*" "\\1"
           used "${line}")
    if(used STREQUAL service)
      continue()
    endif()
    if(NOT DEFINED layer_${used})
      list(APPEND problems "${file} includes ${used}.h, which is in no layer")
    elseif(layer_${used} GREATER layer_${service})
      set(above "${used}.h of layer ${layer_${used}}")
      list(APPEND problems "${file} (layer ${layer_${service}}) includes ${above}, above it")
    endif()
    list(APPEND edges "${service}>${used}")
  endforeach()
endforeach()

list(REMOVE_DUPLICATES edges)
foreach(edge IN LISTS edges)
  string(REPLACE ">" ";" pair ${edge})
  list(GET pair 0 from)
  list(GET pair 1 to)
  if("${to}>${from}" IN_LIST edges AND from STRLESS to)
    list(APPEND problems "${from} and ${to} include each other")
  endif()
endforeach()

if(problems)
  list(JOIN problems "\n  " text)
  message(FATAL_ERROR "platform/audio/file includes against its layers:\n  ${text}")
endif()
list(LENGTH files count)
message(STATUS "${count} files of platform/audio/file include in one direction only")
