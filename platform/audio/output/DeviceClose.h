// Closing a device that was lost, on a thread of its own: some never close. ALSA's JACK plugin
// waits in poll for a server that has gone, and SDL's close then waits for its audio thread for
// ever. The opener thread calls TwCloseLostDevice before it opens another device.
#pragma once

#include "platform/audio/output/OutputBackend.h"
#include "platform/audio/output/OutputRender.h"

#include <memory>

// Destroys the device, then its renderer (which its render thread may still be in), on a closing
// thread, and waits for that 500 ms at most. False, and said in the log, when the close had not
// ended by then: the device and the renderer are left to the closing thread, which frees them if
// its close ever returns. With no thread to be had, the close runs on the calling thread.
bool TwCloseLostDevice(std::unique_ptr<TwOutputDevice> device,
                       std::unique_ptr<TwRenderer> renderer);
