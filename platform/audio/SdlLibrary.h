// SDL2, loaded when the output first needs it rather than by the dynamic linker at exec: the
// library and the sound-server clients it links take milliseconds to map and relocate, which the
// launch's helper thread pays alongside the display's set-up instead of the main thread before
// main. Any thread: the first call loads the library; later calls return the same table with one
// load and no lock, so the render thread may make them.
#pragma once

#include <SDL.h>

struct SdlLibrary {
    decltype(&::SDL_SetHint) SetHint;
    decltype(&::SDL_InitSubSystem) InitSubSystem;
    decltype(&::SDL_QuitSubSystem) QuitSubSystem;
    decltype(&::SDL_TLSCleanup) TLSCleanup;
    decltype(&::SDL_GetError) GetError;
    decltype(&::SDL_free) free;
    decltype(&::SDL_GetCurrentAudioDriver) GetCurrentAudioDriver;
    decltype(&::SDL_GetDefaultAudioInfo) GetDefaultAudioInfo;
    decltype(&::SDL_OpenAudioDevice) OpenAudioDevice;
    decltype(&::SDL_CloseAudioDevice) CloseAudioDevice;
    decltype(&::SDL_PauseAudioDevice) PauseAudioDevice;
    decltype(&::SDL_GetAudioDeviceStatus) GetAudioDeviceStatus;
    decltype(&::SDL_LockAudioDevice) LockAudioDevice;
    decltype(&::SDL_UnlockAudioDevice) UnlockAudioDevice;
    decltype(&::SDL_FlushEvents) FlushEvents;
    decltype(&::SDL_AddEventWatch) AddEventWatch;
};

// The loaded library's functions. A library that cannot be loaded ends the process with the
// dynamic linker's reason and its status, 127, as a library missing at exec would.
const SdlLibrary &Sdl();
