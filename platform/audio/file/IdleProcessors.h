// How many processors a job shared out across cores may use: the walk over an MP3's frames
// (MpegPieces.h) and the first long read's decode (ParallelDecode.h). Any thread.
#pragma once

namespace audiofile {

// Processors that no other thread wants right now, this one among them (1 at least).
unsigned idleProcessors();

} // namespace audiofile
