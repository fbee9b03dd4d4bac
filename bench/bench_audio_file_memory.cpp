// The audio file services' memory and launch time against the song's length: a 3-minute MP3
// and a 2-hour one opened with both readers the way the song source opens them (resident and
// peak memory, each open in a child process of its own), and the 3-minute song alone and
// followed by 2 GB of zeros (the time to open). Prints the figures side by side. Bench thread.
#include "platform/audio/file/AudioFile.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

void shell(const std::string &command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// A /proc/self/status field in KiB.
long statusKiB(const char *field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::atol(line.c_str() + std::string(field).size());
        }
    }
    return -1;
}

struct Figures {
    long residentKiB = 0; // with both readers open and the first fill decoded
    long peakKiB = 0;
    double seconds = 0; // to open both readers
};

// Opens both readers on the file and decodes the first fill, in a child; its figures.
Figures measure(const std::string &path) {
    int fds[2];
    if (pipe(fds) != 0) {
        std::exit(1);
    }
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        Figures figures;
        std::vector<int16_t> fill(2 * 2097152);
        const long baseResident = statusKiB("VmRSS:");
        const long basePeak = statusKiB("VmHWM:");
        const auto start = std::chrono::steady_clock::now();
        ExtAudioFileRef decoder = nullptr;
        AudioFileID packets = nullptr;
        if (ExtAudioFileOpenURL(fileURLWithPath(path), &decoder) != noErr ||
            AudioFileOpenURL(fileURLWithPath(path), kAudioFileReadPermission, 0, &packets) !=
                noErr) {
            _exit(2);
        }
        figures.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        AudioBufferList list{1, {{2, UInt32(fill.size() * 2), fill.data()}}};
        UInt32 frames = 2097152;
        ExtAudioFileRead(decoder, &frames, &list);
        figures.residentKiB = statusKiB("VmRSS:") - baseResident;
        figures.peakKiB = statusKiB("VmHWM:") - basePeak;
        (void)!write(fds[1], &figures, sizeof figures);
        _exit(0);
    }
    close(fds[1]);
    Figures figures;
    if (read(fds[0], &figures, sizeof figures) != sizeof figures) {
        std::fprintf(stderr, "the child failed on %s\n", path.c_str());
        std::exit(1);
    }
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return figures;
}

} // namespace

int main() {
    std::string dir = (std::filesystem::temp_directory_path() / "tw-bench-memory-XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) {
        return 1;
    }
    const std::string song = dir + "/3min.mp3", tagless = dir + "/3min-tagless.mp3",
                      long_ = dir + "/2h.mp3", zeros = dir + "/3min-then-zeros.mp3",
                      written = dir + "/3min-then-written-zeros.mp3";
    std::printf("making the songs in %s ...\n", dir.c_str());
    shell("sox -n -r 44100 -c 2 -b 16 '" + dir + "/3min.wav' synth 180 sine 440 sine 660 gain -6");
    shell("lame --quiet -b 128 '" + dir + "/3min.wav' '" + song + "'");
    // Two hours: forty 3-minute streams without a tag, one after the other.
    shell("lame --quiet -t -b 128 '" + dir + "/3min.wav' '" + tagless + "'");
    shell("for i in $(seq 40); do cat '" + tagless + "'; done > '" + long_ + "'");
    // The zeros as a hole (a sparse file) and as written blocks.
    shell("cp '" + song + "' '" + zeros + "' && truncate -s +2G '" + zeros + "'");
    shell("cp '" + song + "' '" + written + "' && head -c 2G /dev/zero >> '" + written + "'");

    const Figures shortSong = measure(tagless), longSong = measure(long_);
    std::printf("\nmemory with both readers open and the first fill decoded (KiB):\n");
    std::printf("  %-28s resident %8ld  peak %8ld\n", "3 minutes", shortSong.residentKiB,
                shortSong.peakKiB);
    std::printf("  %-28s resident %8ld  peak %8ld\n", "2 hours", longSong.residentKiB,
                longSong.peakKiB);
    std::printf("  %-28s resident %8ld  peak %8ld   (target: both within 1024)\n",
                "2 hours - 3 minutes", longSong.residentKiB - shortSong.residentKiB,
                longSong.peakKiB - shortSong.peakKiB);

    const Figures alone = measure(song), followed = measure(zeros), writtenOut = measure(written);
    std::printf("\ntime to open both readers:\n");
    std::printf("  %-36s %8.3f s\n", "3 minutes", alone.seconds);
    std::printf("  %-36s %8.3f s  (%.1f x)\n", "3 minutes + 2 GB of zeros (a hole)",
                followed.seconds, followed.seconds / alone.seconds);
    std::printf("  %-36s %8.3f s  (%.1f x)\n", "3 minutes + 2 GB of written zeros",
                writtenOut.seconds, writtenOut.seconds / alone.seconds);
    std::filesystem::remove_all(dir);
    return 0;
}
