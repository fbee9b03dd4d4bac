// The command line's answers: the usage, the version (the project's, TIDEWELL_VERSION from the
// build) and the refusals, printed with stdio. Main thread.
#include "platform/app/CommandLine.h"

#include <cstring>
#include <string>

#ifndef TIDEWELL_VERSION
#error "TIDEWELL_VERSION names the project's version"
#endif

namespace {
// The name the program was run by, without its directory, for the lines it prints.
std::string programName(int argc, char *const argv[]) {
    // The caller of exec chooses argv, so it may be empty, or its first entry null or an empty
    // string.
    if (argc < 1 || !argv[0] || !*argv[0])
        return "tidewell";
    const char *slash = std::strrchr(argv[0], '/');
    // "/usr/bin/tidewell" gives "tidewell"; a name with no slash is used whole.
    return slash ? slash + 1 : argv[0];
}

void printUsage(const std::string &program, std::FILE *out) {
    std::fprintf(out,
                 "Usage: %s [OPTION]\n"
                 "Plays the song that comes with Tidewell: one button plays and pauses it.\n"
                 "\n"
                 "  -h, --help     print this help and exit\n"
                 "      --version  print the version and exit\n"
                 "\n"
                 "On a display the button is in a window (a click, Space or Enter presses it;\n"
                 "Ctrl+Q quits). With no display it is on the terminal (Space or Enter presses\n"
                 "it; q quits).\n",
                 program.c_str());
}

// Returns the exit status as well as printing, so that the caller can return the refusal directly.
// For "-x" the first line ends in: unknown option '-x'.
int refuse(const std::string &program, const char *what, const char *argument, std::FILE *err) {
    std::fprintf(err, "%s: %s '%s'\nTry '%s --help' for more information.\n", program.c_str(), what,
                 argument, program.c_str());
    return 2;
}
} // namespace

std::optional<int> TwCommandLineAnswer(int argc, char *const argv[], std::FILE *out,
                                       std::FILE *err) {
    if (argc <= 1)
        return std::nullopt;
    const std::string program = programName(argc, argv);
    bool optionsEnd = false;
    // Every branch but the one for "--" returns, so later arguments are not looked at: "--version
    // --bad" prints the version and returns 0.
    for (int i = 1; i < argc; ++i) {
        const char *argument = argv[i];
        // Only the first "--" is skipped. After it nothing counts as an option, so in "-- --help"
        // the second argument is refused as unexpected, and so is a second "--".
        if (!optionsEnd && !std::strcmp(argument, "--")) {
            optionsEnd = true;
        } else if (!optionsEnd &&
                   (!std::strcmp(argument, "--help") || !std::strcmp(argument, "-h"))) {
            printUsage(program, out);
            return 0;
        } else if (!optionsEnd && !std::strcmp(argument, "--version")) {
            std::fprintf(out, "Tidewell %s\n", TIDEWELL_VERSION);
            return 0;
        } else if (!optionsEnd && argument[0] == '-' && argument[1] != '\0') {
            // Reached only after the known options have been ruled out. Options are compared
            // whole, so "-hx" is refused as unknown and not split into letters. A lone "-" is no
            // option and falls through to the unexpected arguments.
            return refuse(program, "unknown option", argument, err);
        } else {
            return refuse(program, "unexpected argument", argument, err);
        }
    }
    // Only "--".
    return std::nullopt;
}
