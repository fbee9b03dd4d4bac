// The filter on GLib's log writer that leaves out what the program's own log already says.
// Main thread.
#pragma once

// Installs the filter as GLib's log writer, once per process; later calls do nothing.
void TwLogFilterInstall();
