// The application bundle: the program's resources in <prefix>/share/tidewell/, found from the
// executable's own path (<prefix>/bin/tidewell), and the bundle's information list. Main thread.
#pragma once

#include <optional>
#include <string>

class NSBundle {
  public:
    // The bundle of the running program: <dir of the executable>/../share/tidewell. The first
    // call finds it; the bundle lives as long as the process.
    static NSBundle *mainBundle();

    // A bundle whose resources are the files in the given directory.
    explicit NSBundle(std::string resourcePath);

    // The path of the resource file "name.type" (just "name" when the type is empty), or
    // absent when the bundle holds no such file, or one that cannot be read as a file (a
    // directory, a FIFO, an unreadable file): the log then says which file and why, in one line.
    std::optional<std::string> pathForResource(const std::string &name,
                                               const std::string &type) const;

    // The value of a key in the information list ("Info.ini", group "Info"), or absent.
    std::optional<std::string> objectForInfoDictionaryKey(const std::string &key) const;

    const std::string &resourcePath() const { return resourcePath_; }

  private:
    std::string resourcePath_;
};
