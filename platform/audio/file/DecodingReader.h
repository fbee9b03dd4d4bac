// The decoding reader's state (the handle ExtAudioFileRef points to): the song's parts, each read
// by a decoder of its own, their conversion to 44,100 Hz and the delivery of client frames. Used
// by one thread at a time: the thread that holds the reader.
#pragma once

#include "platform/audio/file/AudioFile.h"
#include "platform/audio/file/AudioFileContent.h"
#include "platform/audio/file/Mpg123Decoder.h"
#include "platform/audio/file/SndfileDecoder.h"
#include "platform/audio/file/SoxrResampler.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace audiofile {

constexpr double kClientRate = 44100.0;
constexpr UInt32 kClientBytesPerFrame = 4;

// The one client format the decoding reader delivers.
constexpr AudioStreamBasicDescription kClientFormat = {kClientRate,
                                                       kAudioFormatLinearPCM,
                                                       kAudioFormatFlagIsSignedInteger |
                                                           kAudioFormatFlagIsPacked,
                                                       kClientBytesPerFrame,
                                                       1,
                                                       kClientBytesPerFrame,
                                                       2,
                                                       16,
                                                       0};

} // namespace audiofile

// One stream of the song's file, read by a decoder of its own: the whole file for most songs;
// each stream of an MP3 whose rate changes or that holds songs appended to each other, each link
// of a chained Ogg file.
struct SongPart {
    bool mpeg = false;        // libmpg123 reads it, else libsndfile
    Mpg123Decoder::View view; // MP3: what its decoder sees
    Mpg123Decoder::Length length = Mpg123Decoder::Length::Scanned; // MP3: how its length is known
    std::optional<audiofile::ByteRange> link; // libsndfile: the link it reads (null: the file)
    long rate = 0;
    int64_t frames = 0; // its length at its own rate
};

// Parts of one rate in a row, converted to 44,100 Hz as one signal.
struct SongRun {
    size_t firstPart = 0;
    size_t endPart = 0; // after its last part
    long rate = 0;
    SInt64 clientFrames = 0; // floor(its parts' frames * 44100 / rate)
};

// Where the reader stands in the song. The open leaves it Fresh; every move after is made by one
// of the functions named here, in DecodingReader.cpp:
//   rewind (restart)          -> Fresh, or RunDry when the first part cannot be read again
//   seek of the one part      -> Fresh, or RunDry when its decoder cannot seek (restart)
//   Fresh -> Decoding           the first decode (decoded)
//   Decoding -> RunDry          the run's last part came up short (ranDry)
//   Decoding -> Ended           the file ended early, see endedEarly (ended)
//   a run begins (runBegins)  -> RunDry when its first part does not open; a dry run is over
//                                (Decoding); Fresh and Decoding stay
// Only a rewind leaves Ended.
enum class ReaderPhase {
    Fresh,    // as the open, a rewind or a seek left it: nothing decoded since
    Decoding, // the run's parts are being decoded
    RunDry,   // the run's decoders have ended: the rest of the run is silence
    Ended,    // the file ended early: nothing more is delivered
};

// Where the run's rate converter stands. It moves on its own from the reader's phase: after the
// file ends early, the converter still gives out, in the same read, what it was given. Its moves:
//   a run begins (startRun)   -> Feeding, or Drained when no converter can be had or reset
//   Feeding, Holding -> Holding a call filled the output (convert)
//   Holding -> Feeding          a call left room in the output
//   Feeding -> Flushing         the decoders gave nothing more
//   Feeding, Holding, Flushing -> Drained   the converter failed, or flushing made nothing more
enum class Conversion {
    Feeding,  // the converter is offered decoded frames
    Holding,  // the last call filled its output, so more may be waiting in the converter
    Flushing, // the converter has all the run's input and gives out its tail
    Drained,  // the converter has given out everything
};

struct OpaqueExtAudioFile {
    audiofile::FileDescriptor file; // the song's file, as opened
    uint64_t openedSize = 0;
    audiofile::FileVersion openedVersion;
    std::vector<SongPart> parts;
    std::vector<SongRun> runs;
    AudioStreamBasicDescription fileFormat{};
    SInt64 fileLength = 0;   // frames at the file's rate
    SInt64 clientLength = 0; // frames at 44,100 Hz: the runs' client frames
    SInt64 position = 0;     // client frames delivered since the start

    // The part being decoded, and its decoder (one of the two).
    size_t part = 0;
    int64_t partDecoded = 0;  // its frames decoded so far
    SInt64 decodedFrames = 0; // every part's, since the start
    std::unique_ptr<Mpg123Decoder> mp3;
    std::unique_ptr<SndfileDecoder> sndfile;
    ReaderPhase phase = ReaderPhase::Fresh;
    // Not phases: both outlast rewinds, which take the phase back to Fresh.
    bool endLogged = false;     // the early end has been said: it is said once for the reader
    bool keptForgotten = false; // the bytes kept from the walk have served the reader's first read
    int16_t lastFrame[2] = {0, 0}; // the last frame delivered
    // The song's length ends where the open could not read the file on: its last frames fade out
    // there, as at an early end.
    bool endsAtReadError = false;

    // The run being delivered, and its rate conversion (for runs not at 44,100 Hz).
    size_t run = 0;
    SInt64 runDelivered = 0;
    std::unique_ptr<SoxrResampler> converter;
    long converterRate = 0;
    std::vector<int16_t> input; // decoded frames waiting for the converter
    size_t inputUsed = 0;
    size_t inputFilled = 0;
    Conversion conversion = Conversion::Feeding;

    // Sets the runs, the file's format, length and client length from the parts (whose first
    // part's decoder is open, and whose first part's format is in fileFormat). False when the
    // lengths do not fit or a rate cannot be converted.
    bool arrangeParts();
    // Delivers `frames` client frames (the caller keeps within clientLength): decoded or
    // converted sound, then silence where the decoders came up short, unless the file ended
    // early (endedEarly): then only the sound, faded out at its end (fadeOut). The frames
    // delivered; the last of the song fade out too where its length ends at a read error.
    size_t deliver(int16_t *out, size_t frames);
    // Back to the song's start, as after the open: noErr, or kAudioFileNotReadableError when the
    // first part cannot be read again, kAudioFileUnspecifiedError when the converter cannot be
    // reset (then what follows is silence).
    OSStatus rewind();
    // Whether the reader stands as the open or the last rewind left it: nothing delivered since
    // (deliver gives every frame asked for unless the file ends early), and the song did not end
    // there. A rewind that could not read the first part is not tried again by a seek to 0.
    bool asOpened() const { return position == 0 && phase != ReaderPhase::Ended; }
    // The phase's move at the song's start, or at the offset a seek of the one part went to.
    void restart(bool readable);

  private:
    void decoded();
    void ranDry();
    void ended();
    void runBegins(bool opened);
    bool openPart(size_t index);
    size_t decodePart(int16_t *out, size_t frames);
    size_t decode(int16_t *out, size_t frames);
    bool endedEarly();
    bool startRun(size_t index);
    size_t convert(int16_t *out, size_t frames);
    void forgetKept();
    // Fades out the last frames of out[0, made) at an early end; where they are fewer than the
    // fade, the last frame delivered is held after them, within room. The frames delivered.
    size_t fadeOut(int16_t *out, size_t made, size_t room);
    // Fades out the frames of out[0, made) (at the position) that lie in the song's last frames.
    void fadeToLength(int16_t *out, size_t made) const;
};
