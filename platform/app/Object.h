// The root object class and the class registry, through which interface resources make objects
// of the program's classes by name. Main thread (classes register before main, as statics).
#pragma once

#include <functional>
#include <memory>
#include <string>

// The root object class. Objects are made with std::make_shared, so that the framework can take
// its own references to them (addSubview, the interface resources' actions).
class NSObject : public std::enable_shared_from_this<NSObject> {
  public:
    virtual ~NSObject() = default;
};

// The class registry: interface resources name classes, which the framework makes by name.
using TwObjectFactory = std::function<std::shared_ptr<NSObject>()>;
// Registers a class under its name; returns true so that it can initialise a static.
bool TwRegisterClass(const std::string &name, TwObjectFactory factory);
template <class T> bool TwRegisterClass(const std::string &name) {
    return TwRegisterClass(
        name, [] { return std::static_pointer_cast<NSObject>(std::make_shared<T>()); });
}
// A new object of the named class, or null when no class has that name.
std::shared_ptr<NSObject> TwCreateObjectOfClass(const std::string &name);
