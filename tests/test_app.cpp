// Tests of the bundle and the release pool. Main thread (and one thread without a pool).
#include "platform/app/Bundle.h"
#include "platform/app/ReleasePool.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {
// A scratch directory, removed with its contents at the end of the test.
struct ScratchDir {
    fs::path path;
    ScratchDir() {
        // mkdtemp fills in the six X's in place, so the template has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/tidewell-test-XXXXXX";
        path = mkdtemp(name);
    }
    ~ScratchDir() { fs::remove_all(path); }
    void write(const std::string &name, const std::string &contents) const {
        // The temporary stream is closed at the end of the statement, so the contents can be read
        // by the next line. Opening truncates, so a second write to the same name replaces the
        // first.
        std::ofstream(path / name) << contents;
    }
};
} // namespace

TEST(Bundle, MainBundleIsShareTidewellBesideTheExecutablesBin) {
    // The link gives the executable's real path whatever the working directory: /x/bin/tests leads
    // to /x/share/tidewell below.
    fs::path exe = fs::read_symlink("/proc/self/exe");
    ASSERT_EQ(exe.parent_path().filename(), "bin") << "the app tests run from bin/";
    EXPECT_EQ(fs::path(NSBundle::mainBundle()->resourcePath()),
              exe.parent_path().parent_path() / "share" / "tidewell");
    // Compares pointers: repeated calls must give the same object, not an equal one.
    EXPECT_EQ(NSBundle::mainBundle(), NSBundle::mainBundle());
}

TEST(Bundle, FindsTheBuildTreesResources) {
    NSBundle *bundle = NSBundle::mainBundle();
    auto gallerine = bundle->pathForResource("Gallerine", "ui");
    // Stops the test here when nothing is found, since the next lines dereference the optional.
    ASSERT_TRUE(gallerine);
    EXPECT_EQ(*gallerine, bundle->resourcePath() + "/Gallerine.ui");
    EXPECT_TRUE(fs::is_regular_file(*gallerine));
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("NSMainNibFile"), "MainWindow");
    EXPECT_TRUE(bundle->pathForResource("MainWindow", "ui"));
}

TEST(Bundle, PathForResourceCases) {
    ScratchDir dir;
    dir.write("song.mp3", "x");
    dir.write("README", "x");
    // Its name matches folder + mp3 exactly, so a lookup that checked only for existence would
    // wrongly find it.
    fs::create_directory(dir.path / "folder.mp3");
    NSBundle bundle(dir.path.string());
    struct Case {
        const char *name, *type;
        bool found;
    } cases[] = {
        {"song", "mp3", true},    {"README", "", true},      {"song", "wav", false},
        {"song.mp3", "", true},   {"missing", "mp3", false}, {"", "mp3", false},
        {"folder", "mp3", false}, // a directory is not a resource file
    };
    // An empty type adds no dot, so "song.mp3" with "" finds the same file as "song" with "mp3".
    // An empty name finds nothing even with a type.
    for (const Case &c : cases) {
        auto path = bundle.pathForResource(c.name, c.type);
        EXPECT_EQ(path.has_value(), c.found) << c.name << "." << c.type;
        if (path) {
            EXPECT_TRUE(fs::is_regular_file(*path));
        }
    }
    EXPECT_EQ(bundle.pathForResource("song", "mp3"), (dir.path / "song.mp3").string());
}

TEST(Bundle, InformationList) {
    ScratchDir dir;
    NSBundle bundle(dir.path.string());
    // One bundle is asked before and after each write, so a missing or broken list must not be
    // remembered as the final answer.
    EXPECT_FALSE(bundle.objectForInfoDictionaryKey("NSMainNibFile")) << "no list";
    dir.write("Info.ini", "not a key file [");
    EXPECT_FALSE(bundle.objectForInfoDictionaryKey("NSMainNibFile")) << "a broken list";
    dir.write("Info.ini", "[Info]\nNSMainNibFile=Main\n");
    EXPECT_EQ(bundle.objectForInfoDictionaryKey("NSMainNibFile"), "Main");
    EXPECT_FALSE(bundle.objectForInfoDictionaryKey("CFBundleName"));
}

TEST(ReleasePool, HoldsReferencesUntilReleased) {
    auto object = std::make_shared<int>(7);
    std::weak_ptr<int> watch = object;
    {
        NSAutoreleasePool pool;
        // The move leaves the test without a strong reference, so watch shows only whether the
        // pool still holds the object.
        NSAutoreleasePool::addObject(std::move(object));
        EXPECT_EQ(NSAutoreleasePool::pendingCount(), 1u);
        EXPECT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(NSAutoreleasePool::pendingCount(), 0u);
}

TEST(ReleasePool, InnermostPoolTakesTheReferenceAndNoPoolLetsGoAtOnce) {
    auto outerObject = std::make_shared<int>(1);
    auto innerObject = std::make_shared<int>(2);
    std::weak_ptr<int> outerWatch = outerObject, innerWatch = innerObject;
    NSAutoreleasePool outer;
    NSAutoreleasePool::addObject(std::move(outerObject));
    {
        NSAutoreleasePool inner;
        NSAutoreleasePool::addObject(std::move(innerObject));
    }
    EXPECT_TRUE(innerWatch.expired());
    EXPECT_FALSE(outerWatch.expired());

    // The outer pool is still alive on the main thread here, so this also shows that a pool serves
    // only the thread that made it.
    std::thread([] {
        auto loose = std::make_shared<int>(3);
        std::weak_ptr<int> watch = loose;
        NSAutoreleasePool::addObject(std::move(loose)); // this thread has no pool
        // Checked while the thread is still running, so the release cannot be put down to the
        // thread's end.
        EXPECT_TRUE(watch.expired());
    }).join();
}
