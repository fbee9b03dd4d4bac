// The choice of screen: a window on the display, or the terminal when there is none, made once
// per process. Main thread.
#pragma once

// Where the screen is shown: a window on the display, or the terminal when there is none.
enum class TwScreenKind { window, terminal };
// Opens the display once (a display named by DISPLAY or WAYLAND_DISPLAY that GTK can open) and
// says where the screen is shown from now on; with no display, logs it once.
TwScreenKind TwScreenConnect();
TwScreenKind TwScreenCurrentKind();
// Whether the environment names a display (DISPLAY or WAYLAND_DISPLAY), before any connection.
bool TwScreenDisplayNamed();
