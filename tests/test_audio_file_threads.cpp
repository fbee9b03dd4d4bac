// Concurrency tests of the audio file services: a reader handed from thread to thread as the
// song source hands it to its refill threads, readers on several threads at once, and the file
// URL cache under concurrent use. Test threads as each test says.
#include "tests/test_audio_file_fixtures.h"

#include <thread>

using namespace fixtures;

namespace {

const std::string &songFile() {
    static const std::string path = [] {
        const std::string wav = tempPath("threads.wav");
        writeWav(wav, 48000, 2, sourceSignal(48000, 2, 96000));
        const std::string mp3 = tempPath("threads.mp3");
        run("lame --quiet -b 128 '" + wav + "' '" + mp3 + "'");
        return mp3;
    }();
    return path;
}

// One reader, each read on a new thread that ends before the next starts.
TEST(AudioFileThreads, ReaderHandedFromThreadToThread) {
    const Decoded reference = decodeFile(songFile(), {20000});
    ExtAudioFileRef reader = nullptr;
    ASSERT_EQ(ExtAudioFileOpenURL(fileURLWithPath(songFile()), &reader), noErr);
    std::vector<int16_t> samples;
    for (;;) {
        UInt32 frames = 20000;
        std::vector<int16_t> buffer(size_t(frames) * 2);
        std::thread refill([&] {
            AudioBufferList list{1, {{2, frames * 4, buffer.data()}}};
            ExtAudioFileRead(reader, &frames, &list);
        });
        refill.join();
        samples.insert(samples.end(), buffer.begin(), buffer.begin() + ptrdiff_t(frames) * 2);
        if (frames == 0) {
            break;
        }
    }
    EXPECT_EQ(samples, reference.samples);
    ExtAudioFileDispose(reader);
}

// Four threads each open, decode and read packets of the same song at the same time.
TEST(AudioFileThreads, ReadersOnSeveralThreadsAtOnce) {
    const Decoded reference = decodeFile(songFile(), {65536});
    std::vector<Decoded> results(4);
    std::vector<std::thread> threads;
    for (Decoded &result : results) {
        threads.emplace_back([&result] {
            result = decodeFile(songFile(), {4096, 777});
            AudioFileID packets = nullptr;
            if (AudioFileOpenURL(fileURLWithPath(songFile()), kAudioFileReadPermission, 0,
                                 &packets) == noErr) {
                AudioFileClose(packets);
            } else {
                result.openStatus = -1;
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (const Decoded &result : results) {
        EXPECT_EQ(result.openStatus, noErr);
        EXPECT_EQ(result.samples, reference.samples);
    }
}

TEST(AudioFileThreads, FileUrlsFromSeveralThreads) {
    std::vector<std::thread> threads;
    std::vector<std::vector<CFURLRef>> seen(4);
    for (auto &urls : seen) {
        threads.emplace_back([&urls] {
            for (int i = 0; i < 200; ++i) {
                urls.push_back(fileURLWithPath("/tmp/url-" + std::to_string(i % 50)));
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (const auto &urls : seen) {
        EXPECT_EQ(urls, seen.front());
    }
}

} // namespace
