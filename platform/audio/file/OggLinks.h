// The links of a chained Ogg file: streams one after the other, each with its own headers (and
// its own rate), as Ogg radio dumps and appended songs hold them. Runs on the thread that opens a
// reader.
#pragma once

#include "platform/audio/file/AudioFileContent.h"

#include <vector>

namespace audiofile {

// The bytes of each link of the Ogg file in `bytes`, in order, found from its pages' headers: a
// link begins at a page that begins a stream (BOS) after pages that did not. One link (the whole
// file) for a file that is not chained, and for one whose pages cannot be followed from its
// start; after a page that cannot be followed, the rest belongs to the last link.
std::vector<ByteRange> oggLinks(ByteWindow &bytes);

} // namespace audiofile
