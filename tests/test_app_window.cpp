// Tests of the application framework on a display (Xvfb): the screen's resource built by
// GtkBuilder with its handler bound to the owner's action, the window and its focus, and
// UIApplicationMain's window loop. Main thread only.
#include "app_display.h"

#include "platform/app/Application.h"
#include "platform/app/Bundle.h"
#include "platform/app/ViewController.h"
#include "platform/foundation/RunLoop.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

namespace {
class CountingController : public UIViewController {
  public:
    CountingController() {
        addAction("play", [this] { ++plays; });
    }
    int plays = 0;
};

class SilentController : public UIViewController {};

void useWindow() {
    // The virtual display has to be up before the connection, which would otherwise have nothing
    // to connect to.
    ASSERT_TRUE(testdisplay::start()) << "Xvfb did not start";
    ASSERT_EQ(TwScreenConnect(), TwScreenKind::window);
}

// Searches depth first, trying the widget itself before its children; the result is null when the
// whole tree has no button.
GtkWidget *firstButton(GtkWidget *widget) {
    if (GTK_IS_BUTTON(widget))
        return widget;
    for (GtkWidget *child = gtk_widget_get_first_child(widget); child;
         child = gtk_widget_get_next_sibling(child))
        if (GtkWidget *button = firstButton(child))
            return button;
    return nullptr;
}

class TestDelegate : public UIApplicationDelegate {
  public:
    // Weak, so that watching the delegate, which UIApplicationMain makes from its class name, does
    // not prolong its life.
    static inline std::weak_ptr<TestDelegate> last;
    static inline std::function<void(TestDelegate &)> onLaunch;
    void applicationDidFinishLaunching(UIApplication *) override {
        last = std::static_pointer_cast<TestDelegate>(shared_from_this());
        if (onLaunch)
            onLaunch(*this);
    }
    UIWindow *window() const override { return window_.get(); }
    void setWindow(std::shared_ptr<UIWindow> window) override { window_ = std::move(window); }
    std::shared_ptr<UIWindow> window_;
};
const bool registered = TwRegisterClass<TestDelegate>("TestDelegate");

int runApplication() {
    char program[] = "tidewell";
    char *argv[] = {program, nullptr};
    return UIApplicationMain(1, argv, nullptr, "TestDelegate");
}
} // namespace

TEST(WindowViewController, ButtonIsBoundToTheOwnersPlay) {
    useWindow();
    auto controller = std::make_shared<CountingController>();
    controller->initWithNibName("Gallerine", NSBundle::mainBundle());
    UIView *view = controller->view();
    ASSERT_TRUE(view && view->widget());
    EXPECT_TRUE(GTK_IS_BOX(view->widget()));
    GtkWidget *button = firstButton(view->widget());
    ASSERT_TRUE(button);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Play / Pause");
    // The signal is emitted directly, with no pointer or focus involved, and its handlers have run
    // when the call returns.
    g_signal_emit_by_name(button, "clicked");
    g_signal_emit_by_name(button, "clicked");
    EXPECT_EQ(controller->plays, 2);

    // A press after the owner has gone does nothing.
    g_object_ref(button);
    // The extra reference keeps the button alive when the controller and its view go, so the
    // emission below meets a live widget whose owner is gone.
    controller.reset();
    g_signal_emit_by_name(button, "clicked");
    g_object_unref(button);
}

TEST(WindowViewController, HandlerWithNoActionFailsTheLoad) {
    useWindow();
    auto controller = std::make_shared<SilentController>();
    controller->initWithNibName("Gallerine", nullptr);
    ASSERT_TRUE(controller->view());
    // The failure shows as a missing widget: view() still returns an object, so a caller cannot
    // tell from that pointer.
    EXPECT_EQ(controller->view()->widget(), nullptr);
}

TEST(WindowViewController, ShownWindowGivesTheButtonTheFocus) {
    useWindow();
    auto controller = std::make_shared<CountingController>();
    controller->initWithNibName("Gallerine", nullptr);
    GtkWidget *gtkWindow = gtk_window_new();
    auto window = std::make_shared<UIWindow>(GTK_WINDOW(gtkWindow));
    // Added before the window is shown, since the button has to be in the window by then to be
    // given the focus.
    window->addSubview(controller->view());
    window->makeKeyAndVisible();
    EXPECT_TRUE(gtk_widget_get_visible(gtkWindow));
    GtkWidget *button = firstButton(controller->view()->widget());
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(gtkWindow)), button);
    // Activation (Space or Enter on the focused button) clicks once the press has shown.
    gtk_widget_activate(button);
    // Activation returns before the click is emitted; without the loop running the count would
    // still be 0.
    RunLoopRunFor(400);
    EXPECT_EQ(controller->plays, 1);
    // GTK itself keeps a reference to a toplevel window until it is destroyed, so letting go of
    // the pointers would not be enough.
    gtk_window_destroy(GTK_WINDOW(gtkWindow));
}

TEST(WindowApplicationMain, ClosingTheWindowEndsTheRun) {
    useWindow();
    ASSERT_TRUE(registered);
    std::string title;
    TestDelegate::onLaunch = [&](TestDelegate &delegate) {
        ASSERT_TRUE(delegate.window());
        // Copied here because the window is gone with the delegate once the run has returned.
        title = delegate.window()->title();
        delegate.window()->makeKeyAndVisible();
        // The delay lets the close arrive with the main loop running. The raw window pointer
        // handed over stays good because the delegate holds the window.
        g_timeout_add(
            100,
            [](gpointer window) -> gboolean {
                gtk_window_close(GTK_WINDOW(window));
                return G_SOURCE_REMOVE;
            },
            delegate.window()->gtkWindow());
    };
    EXPECT_EQ(runApplication(), 0);
    TestDelegate::onLaunch = nullptr;
    EXPECT_EQ(title, "Tidewell");
    EXPECT_TRUE(TestDelegate::last.expired());
}

TEST(WindowApplicationMain, QuitActionOfCtrlQEndsTheRun) {
    useWindow();
    TestDelegate::onLaunch = [](TestDelegate &delegate) {
        delegate.window()->makeKeyAndVisible();
        GApplication *app = g_application_get_default();
        ASSERT_TRUE(app);
        g_auto(GStrv) accels =
            gtk_application_get_accels_for_action(GTK_APPLICATION(app), "app.quit");
        ASSERT_TRUE(accels && accels[0]);
        EXPECT_STREQ(accels[0], "<Control>q");
        // No key press is simulated: the check above ties Ctrl+Q to app.quit, and this activates
        // that action by its name without the prefix. The launch has not returned yet, so a quit
        // this early has to end the run too.
        g_action_group_activate_action(G_ACTION_GROUP(app), "quit", nullptr);
    };
    EXPECT_EQ(runApplication(), 0);
    TestDelegate::onLaunch = nullptr;
}
