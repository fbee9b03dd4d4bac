// The audio file services' statuses: what the readers return, and what the layers under them
// (the file's open, the test of its content) hand up to them. Plain constants; any thread.
#pragma once

#include "platform/audio/CoreAudioTypes.h"

// Statuses. 0 (noErr) is success; every failure has its own nonzero value.
// No file at the URL's path (or an empty path).
constexpr OSStatus kAudioFileNotFoundError = OSStatus(FourCC("fnf?"));
// The path exists but cannot be read as a file: no permission, a directory, a device or pipe,
// or an I/O error while reading.
constexpr OSStatus kAudioFileNotReadableError = OSStatus(FourCC("rd!?"));
// The file's content is not audio, or not a format these readers decode: empty, text, random
// bytes, an MP3 cut off before its first whole frame, a container with an unknown encoding.
constexpr OSStatus kAudioFileInvalidFileError = OSStatus(FourCC("dta?"));
// A property id the reader does not know.
constexpr OSStatus kAudioFileUnknownPropertyError = OSStatus(FourCC("pty?"));
// A property size too small for a get, or not exactly the property's size for a set.
constexpr OSStatus kAudioFileBadPropertySizeError = OSStatus(FourCC("!siz"));
// A null handle, URL or pointer, a buffer list that is not one buffer with a data pointer,
// a permission other than kAudioFileReadPermission, a negative packet or a seek outside the file.
constexpr OSStatus kAudioFileBadArgumentError = OSStatus(FourCC("arg?"));
// A known property that cannot be set (FileDataFormat, FileLengthFrames).
constexpr OSStatus kAudioFilePropertyNotWritableError = OSStatus(FourCC("wrt?"));
// A client format the decoding reader cannot deliver: it delivers the PCM sample format only
// (44,100 Hz, signed 16-bit native-endian, 2 channels interleaved, 4 bytes per frame).
constexpr OSStatus kExtAudioFileUnsupportedClientFormatError = OSStatus(FourCC("cfm?"));
// A library failure that is no fault of the file or the caller (for instance out of memory).
constexpr OSStatus kAudioFileUnspecifiedError = OSStatus(FourCC("wht?"));
