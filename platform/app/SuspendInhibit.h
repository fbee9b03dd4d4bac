// The suspend inhibit behind UIApplication's idle-timer property, while the window's loop runs:
// the session manager asked without waiting for its answer, else GtkApplication's inhibit for the
// delegate's window. Main thread.
#pragma once

struct _GtkApplication;

// The application that asks the session from now on, or null once its loop has ended; the
// terminal screen has no session to ask.
void TwSuspendInhibitUseApplication(_GtkApplication *application);

// Whether UIApplication's idle-timer property reaches a session now: the window's loop runs.
bool TwSuspendInhibitReachesSession();
