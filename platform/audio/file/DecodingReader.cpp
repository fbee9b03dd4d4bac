// The decoding reader's parts, conversion and delivery (see DecodingReader.h). Runs on the thread
// that holds the reader.
#include "platform/audio/file/DecodingReader.h"

#include "platform/audio/file/ParallelDecode.h"
#include "platform/foundation/Log.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

using namespace audiofile;

namespace {
// Frames decoded at a time ahead of the rate converter.
constexpr size_t kConverterInputFrames = 16384;

// The fade that ends the sound where the file ends early: 10 ms, long enough that the stop is
// no click, short enough to take nothing of the song that is heard.
constexpr size_t kEarlyEndFadeFrames = 441;

// The fade's gain `level` frames before its end (1 .. length), a raised cosine as the engine's
// fades of a pause.
double fadeGain(size_t level, size_t length) {
    return 0.5 - 0.5 * std::cos(std::numbers::pi * double(level) / double(length + 1));
}

void scaleFrame(int16_t *frame, double gain) {
    frame[0] = int16_t(std::lrint(frame[0] * gain));
    frame[1] = int16_t(std::lrint(frame[1] * gain));
}
} // namespace

bool OpaqueExtAudioFile::arrangeParts() {
    runs.clear();
    bool oneRate = true;
    SInt64 totalFrames = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
        const SongPart &p = parts[i];
        if (p.rate <= 0 || p.frames < 0 || p.frames > INT64_MAX / 4 - totalFrames) {
            return false;
        }
        totalFrames += p.frames;
        oneRate = oneRate && p.rate == parts[0].rate;
        if (runs.empty() || runs.back().rate != p.rate) {
            runs.push_back({i, i, p.rate, 0});
        }
        runs.back().endPart = i + 1;
        runs.back().clientFrames += p.frames; // the run's frames, until below
    }
    if (runs.empty() || totalFrames > INT64_MAX / SInt64(kClientRate)) {
        return false;
    }
    clientLength = 0;
    for (SongRun &r : runs) {
        r.clientFrames = r.clientFrames * SInt64(kClientRate) / r.rate;
        clientLength += r.clientFrames;
    }
    // A file whose rate changes has no one rate of its own: it says the rate its frames are
    // delivered at, and its length at that rate.
    fileFormat.mSampleRate = oneRate ? double(parts[0].rate) : kClientRate;
    fileLength = oneRate ? totalFrames : clientLength;
    return startRun(0);
}

// Opens the decoder of parts[index] in place of the current one; false (and no decoder) when the
// part does not open as it did at the reader's open.
bool OpaqueExtAudioFile::openPart(size_t index) {
    mp3.reset();
    sndfile.reset();
    part = index;
    partDecoded = 0;
    const SongPart &p = parts[index];
    const int fd = duplicateForLibrary(file);
    if (fd < 0) {
        return false;
    }
    if (p.mpeg) {
        const bool counted =
            p.length == Mpg123Decoder::Length::Decoded || p.length == Mpg123Decoder::Length::Walked;
        mp3 = Mpg123Decoder::open(fd, p.length, p.view, counted ? p.frames : -1);
        if (mp3 && (mp3->lengthFrames() != p.frames || mp3->sampleRate() != p.rate)) {
            mp3.reset();
        }
        return mp3 != nullptr;
    }
    sndfile = SndfileDecoder::open(fd, nullptr, p.link, p.frames);
    if (sndfile && (sndfile->lengthFrames() != p.frames || sndfile->sampleRate() != p.rate)) {
        sndfile.reset();
    }
    return sndfile != nullptr;
}

// Decodes from the current part's decoder; the frames decoded.
size_t OpaqueExtAudioFile::decodePart(int16_t *out, size_t frames) {
    // The first long MP3 read decodes across cores; the decoder that decoded its last part then
    // goes on in place of the reader's own, which has not moved.
    const bool first = phase == ReaderPhase::Fresh;
    decoded();
    if (mp3 && first && parts.size() == 1 && frames >= parallelmpeg::kMinFrames) {
        if (std::unique_ptr<Mpg123Decoder> continuing =
                parallelmpeg::decodeFromStart(*mp3, out, frames)) {
            mp3 = std::move(continuing);
            return frames;
        }
    }
    if (mp3) {
        return mp3->read(out, frames);
    }
    return sndfile ? sndfile->readStereo(out, frames) : 0;
}

// The run's decoded frames, part after part. A part that decodes to less than its length (damage)
// is made up with silence, so that the parts after it keep their places; the run's last part is
// made up by deliver.
size_t OpaqueExtAudioFile::decode(int16_t *out, size_t frames) {
    const SongRun &r = runs[run];
    size_t got = 0;
    while (got < frames && (phase == ReaderPhase::Fresh || phase == ReaderPhase::Decoding)) {
        if (partDecoded >= parts[part].frames) {
            if (part + 1 >= r.endPart) {
                break; // the run's input is all there
            }
            openPart(part + 1);
            continue;
        }
        const size_t want =
            size_t(std::min<int64_t>(int64_t(frames - got), parts[part].frames - partDecoded));
        size_t n = decodePart(out + 2 * got, want);
        partDecoded += int64_t(n);
        decodedFrames += SInt64(n);
        got += n;
        if (n == want) {
            continue;
        }
        if (endedEarly()) {
            ended();
        } else if (part + 1 >= r.endPart) {
            ranDry();
        } else {
            const size_t silence =
                size_t(std::min<int64_t>(int64_t(frames - got), parts[part].frames - partDecoded));
            std::memset(out + 2 * got, 0, silence * kClientBytesPerFrame);
            partDecoded += int64_t(silence);
            got += silence;
        }
    }
    return got;
}

// Whether the current part ended before its length because the file could not be read on, was
// cut short or was rewritten: then the song ends where its sound ends, which is said once.
// Otherwise (a damaged stream that decodes to less than its length) the rest is silence, as the
// length promised.
bool OpaqueExtAudioFile::endedEarly() {
    if (partDecoded >= parts[part].frames) {
        return false;
    }
    int error = 0;
    uint64_t at = 0;
    bool rewritten = false;
    if (mp3) {
        error = mp3->readError();
        at = mp3->unreadableFrom();
        rewritten = mp3->rewritten();
    } else if (sndfile) {
        error = sndfile->readError();
        at = sndfile->unreadableFrom();
        rewritten = sndfile->rewritten();
    } else {
        rewritten = rewrittenSince(file.get(), openedVersion);
    }
    const bool cut = versionOf(file.get()).size < openedSize;
    if (error == 0 && !rewritten && !cut) {
        return false;
    }
    if (!endLogged) {
        endLogged = true;
        SInt64 frames = 0;
        for (const SongPart &p : parts) {
            frames += p.frames;
        }
        const long long played = static_cast<long long>(decodedFrames);
        const long long length = static_cast<long long>(frames);
        if (error != 0) {
            Log("The song's file could not be read past byte %llu (%@): the song ends after "
                "%lld of its %lld frames",
                static_cast<unsigned long long>(at), errnoWords(error), played, length);
        } else if (rewritten) {
            Log("The song's file was rewritten while it played: the song ends after %lld of "
                "its %lld frames",
                played, length);
        } else {
            Log("The song's file ended early: the song ends after %lld of its %lld frames", played,
                length);
        }
    }
    return true;
}

// Moves on to runs[index]: its first part's decoder (unless it is open already) and a converter
// for its rate.
bool OpaqueExtAudioFile::startRun(size_t index) {
    run = index;
    runDelivered = 0;
    inputUsed = inputFilled = 0;
    conversion = Conversion::Feeding;
    const SongRun &r = runs[index];
    runBegins(part == r.firstPart || openPart(r.firstPart));
    if (r.rate == long(kClientRate)) {
        converter.reset();
        return true;
    }
    if (converter && converterRate == r.rate) {
        if (!converter->clear()) {
            conversion = Conversion::Drained;
            return false;
        }
        return true;
    }
    converter = SoxrResampler::create(double(r.rate), kClientRate, 2);
    converterRate = r.rate;
    input.resize(2 * kConverterInputFrames);
    if (!converter) {
        conversion = Conversion::Drained;
        return false;
    }
    return true;
}

OSStatus OpaqueExtAudioFile::rewind() {
    position = 0;
    decodedFrames = 0;
    lastFrame[0] = lastFrame[1] = 0;
    bool rewound = false;
    if (part == 0 && (mp3 || sndfile)) {
        rewound = mp3 ? mp3->rewind() : sndfile->rewind();
        partDecoded = 0;
    } else {
        rewound = openPart(0);
    }
    const bool converting = startRun(0);
    restart(rewound);
    return !rewound ? kAudioFileNotReadableError : !converting ? kAudioFileUnspecifiedError : noErr;
}

// Converts into out until `frames` are made or the converter is drained; the frames made. Makes
// the conversion's moves after a run's start (see Conversion).
size_t OpaqueExtAudioFile::convert(int16_t *out, size_t frames) {
    size_t made = 0;
    while (made < frames) {
        size_t used = 0;
        size_t produced = 0;
        const int16_t *in = nullptr;
        size_t offered = 0;
        switch (conversion) {
        case Conversion::Drained:
            return made;
        case Conversion::Holding:
            // What the converter can make from the input it holds comes first; more is offered
            // only when it needs more, so its buffer never grows past one decode, however small
            // the reads.
            if (!converter->process(input.data(), 0, &used, out + 2 * made, frames - made,
                                    &produced)) {
                conversion = Conversion::Drained;
                return made;
            }
            made += produced;
            conversion = made == frames ? Conversion::Holding : Conversion::Feeding;
            if (produced > 0) {
                continue;
            }
            [[fallthrough]]; // the converter holds nothing more: it is fed
        case Conversion::Feeding:
            if (inputUsed == inputFilled) {
                inputFilled = decode(input.data(), kConverterInputFrames);
                inputUsed = 0;
                if (inputFilled == 0) {
                    conversion = Conversion::Flushing;
                    continue;
                }
            }
            in = input.data() + 2 * inputUsed;
            offered = inputFilled - inputUsed;
            break;
        case Conversion::Flushing:
            break;
        }
        if (!converter->process(in, offered, &used, out + 2 * made, frames - made, &produced)) {
            conversion = Conversion::Drained;
            break;
        }
        inputUsed += std::min(used, offered);
        made += produced;
        if (conversion == Conversion::Flushing) {
            if (produced == 0) {
                conversion = Conversion::Drained;
            }
        } else {
            // A call that filled the output may have left more output behind.
            conversion = made == frames ? Conversion::Holding : Conversion::Feeding;
        }
    }
    return made;
}

size_t OpaqueExtAudioFile::deliver(int16_t *out, size_t frames) {
    const bool endedBefore = phase == ReaderPhase::Ended;
    size_t made = 0;
    while (made < frames && phase != ReaderPhase::Ended) {
        const SInt64 left = runs[run].clientFrames - runDelivered;
        if (left <= 0) {
            if (run + 1 >= runs.size()) {
                break;
            }
            startRun(run + 1);
            continue;
        }
        const size_t want = size_t(std::min<SInt64>(SInt64(frames - made), left));
        size_t got = 0;
        if (converter) {
            got = convert(out + 2 * made, want);
        } else if (runs[run].rate == long(kClientRate)) {
            got = decode(out + 2 * made, want);
        } // else: no converter could be had for the run's rate, whose frames are silence
        if (got < want && phase != ReaderPhase::Ended) {
            std::memset(out + 2 * (made + got), 0, (want - got) * kClientBytesPerFrame);
            got = want;
        }
        made += got;
        runDelivered += SInt64(got);
    }
    if (phase == ReaderPhase::Ended && !endedBefore) {
        made = fadeOut(out, made, frames);
    } else if (endsAtReadError) {
        fadeToLength(out, made);
    }
    if (made > 0) {
        lastFrame[0] = out[2 * made - 2];
        lastFrame[1] = out[2 * made - 1];
    }
    position += SInt64(made);
    forgetKept();
    return made;
}

size_t OpaqueExtAudioFile::fadeOut(int16_t *out, size_t made, size_t room) {
    const size_t sound = std::min(made, kEarlyEndFadeFrames);
    const size_t held = std::min(kEarlyEndFadeFrames - sound, room - made);
    const int16_t last[2] = {made > 0 ? out[2 * made - 2] : lastFrame[0],
                             made > 0 ? out[2 * made - 1] : lastFrame[1]};
    for (size_t i = 0; i < held; ++i) {
        out[2 * (made + i)] = last[0];
        out[2 * (made + i) + 1] = last[1];
    }
    const size_t length = sound + held;
    int16_t *from = out + 2 * (made - sound);
    for (size_t i = 0; i < length; ++i) {
        scaleFrame(from + 2 * i, fadeGain(length - i, length));
    }
    return made + held;
}

void OpaqueExtAudioFile::fadeToLength(int16_t *out, size_t made) const {
    const SInt64 fadeStart = clientLength - SInt64(kEarlyEndFadeFrames);
    for (SInt64 at = std::max(position, fadeStart); at < position + SInt64(made); ++at) {
        scaleFrame(out + 2 * (at - position),
                   fadeGain(size_t(clientLength - at), kEarlyEndFadeFrames));
    }
}

// The phase's moves (see ReaderPhase), all of them.

void OpaqueExtAudioFile::restart(bool readable) {
    phase = readable ? ReaderPhase::Fresh : ReaderPhase::RunDry;
}

// The run's parts are decoded from: the first decode since the start leaves Fresh.
void OpaqueExtAudioFile::decoded() {
    phase = ReaderPhase::Decoding;
}

// The run's last part came up short: the rest of the run is silence.
void OpaqueExtAudioFile::ranDry() {
    phase = ReaderPhase::RunDry;
}

// The file ended early (endedEarly): nothing more is delivered until a rewind.
void OpaqueExtAudioFile::ended() {
    phase = ReaderPhase::Ended;
}

// A run begins, its first part open or not. A song not decoded yet stays Fresh.
void OpaqueExtAudioFile::runBegins(bool opened) {
    if (!opened) {
        phase = ReaderPhase::RunDry;
    } else if (phase == ReaderPhase::RunDry) {
        phase = ReaderPhase::Decoding;
    }
}

// The bytes kept from the open's walk serve the first read (the first fill): reads after it are
// the file's own, and the memory goes.
void OpaqueExtAudioFile::forgetKept() {
    if (keptForgotten) {
        return;
    }
    keptForgotten = true;
    for (SongPart &p : parts) {
        p.view.kept.reset();
    }
    if (mp3) {
        mp3->forgetKept();
    }
}
