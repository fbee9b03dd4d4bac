// The program's command line: --help and --version answered, anything else refused, before the
// application opens anything. Main thread, at the start of UIApplicationMain.
#pragma once

#include <cstdio>
#include <optional>

// Reads the arguments after the program's name, in order; the first one other than "--" decides.
// With none, returns absent: the application runs. Otherwise prints what it asks for and returns
// the exit status: the usage on out for -h or --help, the version on out for --version (0 for
// either), or on err a line naming an unknown option, or an argument where the program takes
// none, and how to get the usage (2).
std::optional<int> TwCommandLineAnswer(int argc, char *const argv[], std::FILE *out,
                                       std::FILE *err);
