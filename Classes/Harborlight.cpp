// The application delegate: the launch wiring and the two properties. Main thread.
#include "Classes/Harborlight.h"

#include "Classes/Gallerine.h"
#include "Classes/MirrorRing.h"
#include "Classes/Reelstore.h"
#include "Classes/Soundloom.h"
#include "platform/app/Bundle.h"
#include "platform/app/PlayerControls.h"
#include "platform/audio/file/OpenAhead.h"
#include "platform/audio/file/SongTags.h"
#include "platform/audio/output/OutputCore.h"
#include "platform/foundation/Log.h"

#include <vector>

namespace {
// The main interface resource names the delegate's class.
const bool registered = TwRegisterClass<Harborlight>("Harborlight");

// The song's resource in the bundle.
constexpr const char *kSongResource = "midnight-ride";

// The song's open and its first fill's decode begin on a worker as the program starts, beside
// the toolkit's start; step 5's open of the same file takes them, done or under way (or does
// them itself if the worker has not begun). What the bundle says of an unusable song's file is
// said once, by step 5's look-up: this one's is left unsaid.
void openSongAhead() {
    std::vector<std::string> unsaid;
    LogCaptureOnThisThread(&unsaid);
    std::optional<std::string> path = NSBundle::mainBundle()->pathForResource(kSongResource, "mp3");
    LogCaptureOnThisThread(nullptr);
    if (path)
        ExtAudioFileOpenAhead(path->c_str(), Reelstore::kFirstFillFrames);
    // The first fill's ring too, which the song source sets up once the first fill is read.
    MirrorRingPrepareAhead(Reelstore::kRingBytes);
}
const bool songOpenedAhead = TwRegisterLaunchAhead("Harborlight", openSongAhead);

// The launch step's creation references to its screens. They are never released, so a screen
// lives as long as the process; the window holds only its view.
std::vector<std::shared_ptr<Gallerine>> *const creationReferences =
    new std::vector<std::shared_ptr<Gallerine>>;

// The song's name while its tags give no title (and before they are read): its resource's name in
// words. The player controls and the output's stream both show it.
std::string untitledSongName() {
    return PlayerControlsNameInWords(kSongResource);
}

// How long the player controls wait for the song's tags before they start without them.
constexpr unsigned kTagsDeadlineMs = 1000;

PlayerControlsState engineState(const Soundloom *engine) {
    return {engine->isPlaying.load(), engine->SongFinished.load(), engine->packetsHeard()};
}

// The screen shows no state, so assistive technology is told it on the control alone: pressed
// while the song plays, and described as playing, paused or ended.
void describeToAssistiveTechnology(Gallerine *controller, const PlayerControlsState &state) {
    const bool playing = state.isPlaying && !state.songFinished;
    controller->setActionAccessibility("play", {playing, state.songFinished ? "The song has ended"
                                                         : playing          ? "Playing"
                                                                            : "Paused"});
}

// The desktop's player controls: one more sender of the screen's action, reading the engine's
// state on the main loop. The song is named by its tags, else by its resource's name.
// The song's path is the one the song source opened: the bundle is not asked twice. The tags are
// read on a thread of their own, so that the main thread never waits on the song's storage; the
// controls start when they arrive, or after kTagsDeadlineMs without them. The controls also tell
// the control's description of each new state they see (the song's end among them); until they
// start, it is the state at launch.
void startPlayerControls(Gallerine *controller) {
    Soundloom *engine = controller->soundloom();
    Reelstore *source = engine->reelstore();
    const int64_t frames = source ? source->packetCount : -1;
    describeToAssistiveTechnology(controller, engineState(engine));
    SongTagsReadInBackground(source ? source->songPath : std::nullopt, kTagsDeadlineMs,
                             [engine, controller, frames](SongTags tags) {
                                 PlayerControlsStart(
                                     {tags.title.value_or(untitledSongName()), tags.artist, frames},
                                     {[engine] { return engineState(engine); },
                                      [controller] { controller->sendAction("play"); },
                                      [controller](const PlayerControlsState &state) {
                                          describeToAssistiveTechnology(controller, state);
                                      }});
                             });
}

// The output opens ahead while the launch opens and decodes the song, so that its set-up does not
// wait for the sound server; it opens no sooner, as the display's set-up may fork (the session
// bus's autolaunch), best done with no other thread at work. The server takes the stream's names
// as it opens, before the tags are read: the application and its icon as the bundle names them,
// and the untitled song's name.
void openOutputAhead() {
    const NSBundle *bundle = NSBundle::mainBundle();
    TwOutputSetIdentity({bundle->objectForInfoDictionaryKey("CFBundleName").value_or(""),
                         bundle->objectForInfoDictionaryKey("CFBundleIdentifier").value_or(""),
                         untitledSongName()});
    TwOutputBeginAhead();
}
} // namespace

void Harborlight::applicationDidFinishLaunching(UIApplication *) {
    (void)registered;
    (void)songOpenedAhead;
    openOutputAhead();

    // 1. The main screen, from the interface resource "Gallerine" in the main bundle.
    creationReferences->push_back(std::make_shared<Gallerine>());
    Gallerine *controller =
        creationReferences->back()->initWithNibName("Gallerine", NSBundle::mainBundle());

    // 2. The song source.
    auto reelstore = std::make_shared<Reelstore>();
    reelstore->init();

    // 3. The engine, held by the screen alone; every later use reads it back from there.
    controller->setSoundloom(std::make_shared<Soundloom>());

    // 4. The song source, held by the engine.
    controller->soundloom()->setReelstore(reelstore);

    // 5. The song: opened and its first part decoded into the ring (an absent path fails there).
    controller->soundloom()->loadFile(
        NSBundle::mainBundle()->pathForResource(kSongResource, "mp3"));

    // 6. The output: from here on the render thread pulls samples.
    controller->soundloom()->initAudioGraph();

    // 7 and 8. The screen's view in the window, and the window shown.
    if (window_) {
        window_->addSubview(controller->view());
        window_->makeKeyAndVisible();
    }

    startPlayerControls(controller);
}

Harborlight::~Harborlight() {
    viewController_.reset();
    window_.reset();
}

void Harborlight::setWindow(std::shared_ptr<UIWindow> window) {
    std::shared_ptr<UIWindow> old = std::move(window_);
    window_ = std::move(window);
    old.reset();
}

void Harborlight::setViewController(std::shared_ptr<Gallerine> viewController) {
    std::shared_ptr<Gallerine> old = std::move(viewController_);
    viewController_ = std::move(viewController);
    old.reset();
}
