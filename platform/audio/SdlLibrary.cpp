// SDL2 loaded with dlopen on first use (see SdlLibrary.h). Any thread.
#include "platform/audio/SdlLibrary.h"

#include <cstdio>

#include <dlfcn.h>
#include <unistd.h>

namespace {

// Builds a table of SDL2 function pointers on the first call of Sdl() and hands out that same
// table from then on. Loading is all or nothing: a missing library or function ends the process,
// so callers need no null checks.
constexpr const char *kLibrary = "libSDL2-2.0.so.0";

// _exit runs no exit handlers or static destructors and flushes no streams, hence the fflush
// before it.
[[noreturn]] void cannotLoad(const char *why) {
    std::fprintf(stderr, "tidewell: error while loading shared libraries: %s\n", why);
    std::fflush(stderr);
    _exit(127);
}

// dlerror describes the latest failure, so it is read before another dl call can replace it. The
// name must match the slot, since the cast hides a mismatch from the compiler.
template <typename Function> void resolve(void *library, Function &slot, const char *name) {
    void *symbol = dlsym(library, name);
    if (symbol == nullptr)
        cannotLoad(dlerror());
    slot = reinterpret_cast<Function>(symbol);
}

SdlLibrary load() {
    // Bound now, on the loading thread, so that no later call stops to resolve a symbol.
    void *library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        cannotLoad(dlerror());
    SdlLibrary sdl{};
    resolve(library, sdl.SetHint, "SDL_SetHint");
    resolve(library, sdl.InitSubSystem, "SDL_InitSubSystem");
    resolve(library, sdl.QuitSubSystem, "SDL_QuitSubSystem");
    resolve(library, sdl.TLSCleanup, "SDL_TLSCleanup");
    resolve(library, sdl.GetError, "SDL_GetError");
    resolve(library, sdl.free, "SDL_free");
    resolve(library, sdl.GetCurrentAudioDriver, "SDL_GetCurrentAudioDriver");
    resolve(library, sdl.GetDefaultAudioInfo, "SDL_GetDefaultAudioInfo");
    resolve(library, sdl.OpenAudioDevice, "SDL_OpenAudioDevice");
    resolve(library, sdl.CloseAudioDevice, "SDL_CloseAudioDevice");
    resolve(library, sdl.PauseAudioDevice, "SDL_PauseAudioDevice");
    resolve(library, sdl.GetAudioDeviceStatus, "SDL_GetAudioDeviceStatus");
    resolve(library, sdl.LockAudioDevice, "SDL_LockAudioDevice");
    resolve(library, sdl.UnlockAudioDevice, "SDL_UnlockAudioDevice");
    resolve(library, sdl.FlushEvents, "SDL_FlushEvents");
    resolve(library, sdl.AddEventWatch, "SDL_AddEventWatch");
    return sdl;
}

} // namespace

// Threads that arrive during the first call wait until the static is initialised, so none sees a
// half-filled table.
const SdlLibrary &Sdl() {
    static const SdlLibrary library = load(); // the library stays loaded for the process
    return library;
}
