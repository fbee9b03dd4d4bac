// A library loaded with dlopen when it is first needed, its functions listed once as an X-macro:
//
//   #define TW_PULSE_FUNCTIONS(X) X(pa_context_new) X(pa_context_connect)
//   TW_DYNAMIC_LIBRARY(PulseLibrary, TW_PULSE_FUNCTIONS)
//
// declares a struct PulseLibrary with one member per function, of the function's own type, and
// load(soname, whyNot), which opens the library and resolves every function (all or nothing).
// load: any one thread; the members, once loaded: any thread.
#pragma once

#include <mutex>
#include <string>

#include <dlfcn.h>

// Opens the library now (every symbol bound at once, so that no real-time thread later stops to
// resolve one); null and the dynamic linker's reason when it cannot.
inline void *TwDynamicOpen(const char *soname, std::string *whyNot) {
    void *handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *error = dlerror();
        *whyNot = error ? error : std::string(soname) + " could not be loaded";
    }
    return handle;
}

template <typename Function>
bool TwDynamicSymbol(void *handle, const char *name, Function &slot, std::string *whyNot) {
    slot = reinterpret_cast<Function>(dlsym(handle, name));
    if (slot == nullptr)
        *whyNot = std::string("the library lacks ") + name;
    return slot != nullptr;
}

#define TW_DYNAMIC_LIBRARY_MEMBER(name) decltype(&::name) name = nullptr;
#define TW_DYNAMIC_LIBRARY_RESOLVE(name) &&TwDynamicSymbol(handle, #name, name, whyNot)

#define TW_DYNAMIC_LIBRARY(Type, FUNCTIONS)                                                        \
    struct Type {                                                                                  \
        FUNCTIONS(TW_DYNAMIC_LIBRARY_MEMBER)                                                       \
        bool load(const char *soname, std::string *whyNot) {                                       \
            void *handle = TwDynamicOpen(soname, whyNot);                                          \
            return handle != nullptr FUNCTIONS(TW_DYNAMIC_LIBRARY_RESOLVE);                        \
        }                                                                                          \
    };

// The library of type Library (one declared with TW_DYNAMIC_LIBRARY) loaded once for the process,
// `ready` run on it once it has loaded; the table never changes after. Null when it cannot be,
// with the reason after `prefix` in whyNot (when given). Any thread.
template <typename Library>
const Library *TwLoadLibraryOnce(const char *soname, std::string *whyNot, const char *prefix = "",
                                 void (*ready)(Library &) = nullptr) {
    static std::once_flag once;
    static Library library;
    static bool loaded = false;
    static std::string failure;
    std::call_once(once, [&] {
        loaded = library.load(soname, &failure);
        if (loaded && ready != nullptr)
            ready(library);
    });
    if (!loaded && whyNot != nullptr)
        *whyNot = prefix + failure;
    return loaded ? &library : nullptr;
}
