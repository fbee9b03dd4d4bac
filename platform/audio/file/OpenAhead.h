// The decoding reader's open and first read done ahead on a worker, for the open of the same file
// to take. ExtAudioFileOpenAhead: any thread but the render thread; the hooks: the reader's.
#pragma once

#include "platform/audio/file/AudioFile.h"

#include <optional>

// Starts opening the file at path with the decoding reader on a thread of its own, and reading
// its first `frames` frames in the client format, as ExtAudioFileOpenURL, ExtAudioFileSeek to 0
// and one ExtAudioFileRead of `frames` would. The next ExtAudioFileOpenURL of the same path takes
// that work: done, it gets the reader, and its first reads from the start get the frames read
// ahead; under way, it waits for it; not begun (the thread is slow to start, or could not be
// made), it opens the file itself and the worker, when it runs, does nothing. What the work logs
// is logged where it would have been: the open's lines by the open that takes it, the read's by
// the read that gets its last frame. One work at a time: a second call while one is not taken
// does nothing.
void ExtAudioFileOpenAhead(const char *path, UInt32 frames);

namespace audiofile {

// The decoding reader's open as ExtAudioFileOpenURL gives it, without the work done ahead
// (ExtAudioFile.cpp). *out is set to null or the reader.
OSStatus openDecodingReader(CFURLRef inURL, ExtAudioFileRef *out);

// The hooks of the decoding reader's calls (ExtAudioFile.cpp), after their arguments are checked.
// The open: the work done ahead for inURL's path, taken (its status, *out set as the open would
// set it); nullopt when there is none, and the open goes on by itself.
std::optional<OSStatus> takeOpenedAhead(CFURLRef inURL, ExtAudioFileRef *out);
// The seek: true when the reader holds frames read ahead and is asked for the start, where it
// stands as far as its caller can tell. Otherwise the frames read ahead are let go (the reader
// then stands after them, and seeks from there).
bool seekAhead(ExtAudioFileRef reader, SInt64 frameOffset);
// The read: whether the reader holds frames read ahead, and the read that gives them first.
bool holdsAhead(ExtAudioFileRef reader);
OSStatus readAhead(ExtAudioFileRef reader, UInt32 *ioNumberFrames, AudioBufferList *ioData);
// The first read's buffer (ExtAudioFileAllocateReadBuffer): the memory the frames read ahead were
// read into, handed over to the caller, when the reader holds them, none given yet, and they were
// read into at least `bytes`; null otherwise.
void *handOverAhead(ExtAudioFileRef reader, size_t bytes);
// The dispose: the frames read ahead let go.
void disposeAhead(ExtAudioFileRef reader);

// For tests: while held, a worker started waits before it begins (and so a taker finds its work
// not begun); the wait for a worker to begin; and whether the last open was given work done
// ahead.
void holdAheadForTesting(bool held);
// Waits until the work not taken yet, if any, has begun.
void waitUntilAheadBegunForTesting();
bool lastOpenTookAheadForTesting();

} // namespace audiofile
