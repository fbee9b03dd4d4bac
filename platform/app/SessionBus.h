// Whether the session bus answers at all, asked once before anything of the program uses it:
// a bus that does not answer (its daemon stopped) would hold every library that connects to it
// synchronously (the application's registration, the toolkit's accessibility, SDL's audio), so
// the program then runs as with no bus. Main thread, at launch, before other threads start.
#pragma once

// Knocks on the session bus's socket and waits at most timeoutMs for any answer. With none, says
// so in one log line and points this process's DBUS_SESSION_BUS_ADDRESS at no bus, so that every
// later connection fails at once. A bus named by an address other than a Unix socket's is left for
// the libraries to find as before. With no bus to reach (no address in the environment, no socket
// in the runtime directory) and an X display, GIO's look for one (the bus launcher) is made here,
// once, and its answer kept in DBUS_SESSION_BUS_ADDRESS for every later connection: the launched
// bus, or none.
void TwSessionBusProbe(int timeoutMs);

// Whether the probe found the bus hung (the line has then been said).
bool TwSessionBusHung();
