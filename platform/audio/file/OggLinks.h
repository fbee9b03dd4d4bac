// The links of a chained Ogg file: streams one after the other, each with its own headers (and
// its own rate), as Ogg radio dumps and appended songs hold them; and how each link's Vorbis
// stream ends. Runs on the thread that opens a reader.
#pragma once

#include "platform/audio/file/AudioFileContent.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace audiofile {

// How a link's Vorbis stream ends, from its pages' headers: the granule position (the samples
// decoded up to there) of its last page that has one, of the page before that one, and the most
// samples the packets that end on the last page can add (each packet at most half the long block
// of the stream's identification header). A last granule position beyond the one before and
// that most claims more than the data can hold.
struct VorbisEnding {
    int64_t lastGranule = 0;
    int64_t granuleBefore = 0;
    int64_t lastPageMost = 0;
    bool claimsMoreThanItHolds() const { return lastGranule - granuleBefore > lastPageMost; }
};

struct OggLink {
    ByteRange bytes;
    // Null where the link holds no Vorbis stream, or where its pages cannot be followed to its
    // end (damage, after which a decoder finds pages this walk does not).
    std::optional<VorbisEnding> vorbis;
};

// Each link of the Ogg file in `bytes`, in order, found from its pages' headers: a link begins
// at a page that begins a stream (BOS) after pages that did not. One link (the whole file) for a
// file that is not chained, and for one whose pages cannot be followed from its start; after a
// page that cannot be followed, the rest belongs to the last link.
std::vector<OggLink> oggLinks(ByteWindow &bytes);

} // namespace audiofile
