// Tests of what the window gives the desktop: the program's icon found beside the bundle (the
// build tree's share/icons) with nothing on XDG_DATA_DIRS, and the idle-timer property that asks
// the session not to suspend. Main thread only, under Xvfb.
#include "app_display.h"

#include "platform/app/Application.h"
#include "platform/app/Bundle.h"
#include "platform/app/PlayerControls.h"
#include "platform/foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <unistd.h>

namespace {
class IconDelegate : public UIApplicationDelegate {
  public:
    static inline std::function<void(IconDelegate &)> onLaunch;
    void applicationDidFinishLaunching(UIApplication *) override {
        if (onLaunch)
            onLaunch(*this);
        RunLoopStop();
    }
    UIWindow *window() const override { return window_.get(); }
    void setWindow(std::shared_ptr<UIWindow> window) override { window_ = std::move(window); }
    std::shared_ptr<UIWindow> window_;
};
const bool registered = TwRegisterClass<IconDelegate>("IconDelegate");

int runApplication() {
    char program[] = "tidewell";
    char *argv[] = {program, nullptr};
    return UIApplicationMain(1, argv, nullptr, "IconDelegate");
}
} // namespace

TEST(WindowIcon, ThemeFindsTheProgramsIconBesideTheBundle) {
    // No system data directory holds the icon, so only the bundle's can. The one data directory
    // given holds only the MIME database, without which no icon file's format is known.
    g_autofree gchar *data = g_dir_make_tmp("tidewell-data-XXXXXX", nullptr);
    ASSERT_NE(data, nullptr);
    g_autofree gchar *mime = g_build_filename(data, "mime", nullptr);
    ASSERT_EQ(symlink("/usr/share/mime", mime), 0);
    g_setenv("XDG_DATA_DIRS", data, TRUE);
    ASSERT_TRUE(testdisplay::start()) << "Xvfb did not start";
    ASSERT_EQ(TwScreenConnect(), TwScreenKind::window);
    ASSERT_TRUE(registered);
    std::string file, iconName;
    bool heldUntilShown = false;
    IconDelegate::onLaunch = [&](IconDelegate &delegate) {
        // The window is shown first and given its icon after.
        GtkWindow *window = delegate.window()->gtkWindow();
        delegate.window()->makeKeyAndVisible();
        heldUntilShown = gtk_window_get_icon_name(window) == nullptr;
        const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
        while (!gtk_window_get_icon_name(window) && g_get_monotonic_time() < deadline) {
            if (!g_main_context_iteration(nullptr, FALSE))
                g_usleep(1000);
        }
        GtkIconTheme *theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
        g_autoptr(GtkIconPaintable) icon =
            gtk_icon_theme_lookup_icon(theme, "org.tidewell.Tidewell", nullptr, 48, 1,
                                       GTK_TEXT_DIR_NONE, GtkIconLookupFlags(0));
        g_autoptr(GFile) found = icon ? gtk_icon_paintable_get_file(icon) : nullptr;
        g_autofree gchar *path = found ? g_file_get_path(found) : nullptr;
        file = path ? path : "";
        const char *name = gtk_window_get_icon_name(window);
        iconName = name ? name : "";
    };
    EXPECT_EQ(runApplication(), 0);
    IconDelegate::onLaunch = nullptr;
    g_autofree gchar *share = g_path_get_dirname(NSBundle::mainBundle()->resourcePath().c_str());
    EXPECT_EQ(file, std::string(share) + "/icons/hicolor/scalable/apps/org.tidewell.Tidewell.svg");
    EXPECT_EQ(iconName, "org.tidewell.Tidewell");
    EXPECT_TRUE(heldUntilShown);
    unlink(mime);
    rmdir(data);
}

TEST(PlayerControlsNames, SongWithoutATitleIsNamedByItsResourceInWords) {
    struct Case {
        const char *resource, *words;
    } cases[] = {
        {"midnight-ride", "Midnight Ride"},
        {"tide", "Tide"},
        {"low_tide--at-dawn", "Low Tide At Dawn"},
        {"-edge-", "Edge"},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PlayerControlsNameInWords(c.resource), c.words) << c.resource;
}

TEST(PlayerControlsNames, PlaybackStatusFollowsTheEnginesFields) {
    struct Case {
        PlayerControlsState state;
        const char *status;
    } cases[] = {
        {{false, false, 0}, "Paused"},  {{true, false, 10}, "Playing"},
        {{false, false, 10}, "Paused"}, {{true, true, 10}, "Stopped"},
        {{false, true, 0}, "Stopped"},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(PlayerControlsPlaybackStatus(c.state), c.status)
            << c.state.isPlaying << c.state.songFinished;
}

TEST(PlayerControlsNames, PositionNeverPassesTheSongsLength) {
    const PlayerControlsSong song{"Tide", std::nullopt, 441000}; // 10 s
    const PlayerControlsSong unknown{"Tide", std::nullopt, -1};
    const PlayerControlsSong absurd{"Tide", std::nullopt, 2147483520ll * 44100};
    const PlayerControlsSong endless{"Tide", std::nullopt, INT64_MAX / 4};
    struct Case {
        PlayerControlsState state;
        const PlayerControlsSong &song;
        int64_t position;
    } cases[] = {
        {{false, false, 0}, song, 0},
        {{true, false, 44100}, song, 1000000},
        {{true, false, 441000}, song, 10000000},
        // The last slice has been counted before the end is flagged.
        {{true, false, 441128}, song, 10000000},
        // After the end the output counts the silence it renders.
        {{true, true, 970200}, song, 10000000},
        // Once finished, the position is the length, whatever the count says.
        {{false, true, 100}, song, 10000000},
        {{true, false, 970200}, unknown, 22000000},
        // Past 2^32 frames (27 hours) the count goes on.
        {{true, false, 4294967296 + 44100}, unknown, 97392548662},
        // A 1 Hz header of 2,147,483,520 frames, counted at 44,100 Hz: no overflow on the way.
        {{false, true, 0}, absurd, 2147483520000000},
        {{true, false, 2147483520ull * 44100 - 1}, absurd, 2147483519999977},
        // Lengths that cannot fit in microseconds are held at the largest there is.
        {{false, true, 0}, endless, INT64_MAX},
        {{true, false, UINT64_MAX}, unknown, INT64_MAX},
    };
    for (const Case &c : cases)
        EXPECT_EQ(PlayerControlsPosition(c.state, c.song), c.position)
            << c.state.framesPlayed << " of " << c.song.frames;
}
