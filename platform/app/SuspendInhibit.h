// The suspend inhibit behind UIApplication's idle-timer property: GtkApplication's inhibit for the
// delegate's window while the window's loop runs. Main thread.
#pragma once

struct _GtkApplication;

// The application that asks the session from now on, or null once its loop has ended; the
// terminal screen has no session to ask.
void TwSuspendInhibitUseApplication(_GtkApplication *application);

// Whether UIApplication's idle-timer property reaches a session now: the window's loop runs.
bool TwSuspendInhibitReachesSession();
