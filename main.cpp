// Tidewell's entry: a release pool for the whole run around the application main, which runs the
// program on the main thread until it is quit.
#include "platform/app/Application.h"
#include "platform/app/ReleasePool.h"

#include <memory>

int main(int argc, char *argv[]) {
    auto pool = std::make_unique<NSAutoreleasePool>();
    int retVal = UIApplicationMain(argc, argv, nullptr, nullptr);
    pool.reset();
    return retVal;
}
