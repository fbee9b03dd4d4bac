// The song's tags: the title and the artist of an MP3's ID3v2 tag (or its ID3v1 tag), as
// libmpg123 reads them, always as valid UTF-8. SongTagsRead runs on any thread but the main one
// (it waits on the song's storage); SongTagsReadInBackground runs on the main thread and reads on
// a thread of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct SongTags {
    std::optional<std::string> title;
    std::optional<std::string> artist;
};

// The tags of the file at path; each absent when the file has none, and both when it cannot be
// read or is no MP3 (WAV, AIFF, FLAC and Ogg files are not searched for ID3 tags). A few large
// reads: the file's first 256 KiB (and the rest of an ID3v2 tag, up to 1 MiB in all) and its
// last 128 bytes.
SongTags SongTagsRead(const std::optional<std::string> &path);

// Reads the tags on a new thread and hands them to `done` on the main loop, or, should the read
// take longer than `deadlineMs`, hands no tags then and drops the late ones. `done` runs exactly
// once. Main thread.
void SongTagsReadInBackground(std::optional<std::string> path, unsigned deadlineMs,
                              std::function<void(SongTags)> done);

// The tags in a file's bytes, read by libmpg123 from memory: `head` is the file from its start,
// `tail` its last bytes (an ID3v1 tag is the last 128), `fileSize` its whole size; bytes in
// neither read as the file's end. Both tags are taken only when libmpg123 finds MPEG audio after
// the ID3v2 tag. Any thread.
SongTags SongTagsParse(const uint8_t *head, size_t headSize, const uint8_t *tail, size_t tailSize,
                       uint64_t fileSize);

// The text as valid UTF-8 (GLib's): each byte of an ill-formed sequence (overlong, a surrogate,
// past U+10FFFF, cut short) becomes U+FFFD, and NUL ends the text. Any thread.
std::string SongTagsValidUtf8(std::string_view bytes);
