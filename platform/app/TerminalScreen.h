// The screen on the terminal, for when there is no display: one line naming the program and its
// control, keys read from standard input (a terminal in raw mode, or a pipe). Also reads the
// outline of an interface resource, which is all the terminal needs of it. Main thread.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A control as the terminal shows it: its label and its action.
struct TerminalControl {
    std::string label;
    std::function<void()> action;
};

class TerminalScreen {
  public:
    // Reads keys from inputFd and prints to output once shown.
    explicit TerminalScreen(int inputFd = 0, std::FILE *output = stdout);
    // Stops reading and gives a terminal input its settings back.
    ~TerminalScreen();
    TerminalScreen(const TerminalScreen &) = delete;
    TerminalScreen &operator=(const TerminalScreen &) = delete;

    // Prints the screen's line and reads keys from the main loop: Space or Enter is the first
    // control's action, q (or Ctrl+Q) stops the main loop. The end of input stops the reading
    // only. A terminal input is put into raw mode (no echo, a key at a time) until destroyed;
    // while it is, Ctrl+Z gives the terminal its settings back until fg, and SIGQUIT or an abort
    // gives them back before the program dies.
    void show(const std::string &title, std::vector<TerminalControl> controls);
    // The line show prints, without its newline.
    static std::string line(const std::string &title, const std::vector<TerminalControl> &controls);

    // Handles the keys as if read from the input.
    void handleKeys(const char *keys, std::size_t count);
    // Reads the keys waiting on the input; false at the end of input, which stops the reading.
    bool readAvailableKeys();
    bool isReading() const { return source_ != 0; }
    bool isRawMode() const { return raw_; }

  private:
    void stopReading();

    int inputFd_;
    std::FILE *output_;
    std::vector<TerminalControl> controls_;
    unsigned source_ = 0;
    bool raw_ = false;
    struct Saved;
    Saved *saved_ = nullptr;
};

// Opens /dev/null onto standard input, output or error where one is closed, so that no descriptor
// the program opens later (the log's, a file's) is taken for one of them. Runs at start-up,
// before the static objects are made.
void TerminalKeepStandardDescriptors();

// One object of an interface resource (a GtkBuilder file), as the terminal reads it.
struct InterfaceObject {
    std::string className;
    std::string id;
    std::map<std::string, std::string> properties;
    // (signal, handler) pairs, in order.
    std::vector<std::pair<std::string, std::string>> signals;
};

// The objects of an interface resource in document order, or absent with error set when the
// file cannot be read or is not well formed.
std::optional<std::vector<InterfaceObject>> TerminalReadInterface(const std::string &path,
                                                                  std::string &error);
