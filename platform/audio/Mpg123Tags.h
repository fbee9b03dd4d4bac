// The song's tags over libmpg123: the title and the artist of an MP3's ID3v2 tag (or ID3v1).
// Runs on the thread that asks (main, at launch).
#pragma once

#include <optional>
#include <string>

struct SongTags {
    std::optional<std::string> title;
    std::optional<std::string> artist;
};

// The tags of the MP3 file at path, as UTF-8; each absent when the file has none, and both when
// it cannot be read.
SongTags Mpg123ReadTags(const std::optional<std::string> &path);
