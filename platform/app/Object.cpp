// The class registry: a map from class name to factory, made on first use so that statics of
// any file can register before main. Main thread.
#include "platform/app/Object.h"

#include <map>

namespace {
std::map<std::string, TwObjectFactory> &classRegistry() {
    static auto *registry = new std::map<std::string, TwObjectFactory>;
    return *registry;
}
} // namespace

bool TwRegisterClass(const std::string &name, TwObjectFactory factory) {
    classRegistry()[name] = std::move(factory);
    return true;
}

std::shared_ptr<NSObject> TwCreateObjectOfClass(const std::string &name) {
    auto found = classRegistry().find(name);
    return found == classRegistry().end() ? nullptr : found->second();
}
