// The window's icon: the program's icon found beside the bundle and given once the window is on
// the screen. Main thread.
#pragma once

struct _GtkWindow;

// Takes the icon name off a window that is not yet shown and gives it back from the main loop
// once it is, with the bundle's icons (<prefix>/share/icons) added to the display's icon theme.
// A window already shown, or without an icon name, is left as it is.
void TwWindowIconHoldUntilShown(_GtkWindow *window);
