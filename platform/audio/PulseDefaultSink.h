// The Pulse server's default sink, for SDL's pulseaudio driver. That driver reads the default once,
// as it starts, and refreshes it only when a sink itself changes; a new default on its own goes
// unseen, so the log could not say where the stream went. This keeps one small connection of its
// own to the server, subscribed to the server's changes, and asks for the default sink at each.
// libpulse is loaded with dlopen (SDL's driver has loaded it already when this runs).
// Start, Running, Name, Stop: the main thread. libpulse's callbacks run on its mainloop thread
// ("tw-pulse"), which sleeps until the server says something changed.
#pragma once

#include <string>

// Connects unless a watch runs already. A server that goes away takes the device with it, and
// closing the device stops the watch, so the reopen begins a new one. False when libpulse cannot
// be loaded or the connection cannot be begun; nothing is lost then but the watch.
bool PulseDefaultSinkStart();
// Whether a watch is running (connected, or on its way).
bool PulseDefaultSinkRunning();
// The default sink's description as the server last gave it; empty until known and after the
// connection is lost.
std::string PulseDefaultSinkName();
// Ends the watch and its thread.
void PulseDefaultSinkStop();
