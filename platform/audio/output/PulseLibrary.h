// libpulse as the PulseAudio backend uses it (PulseOutput.cpp): its functions, loaded with dlopen
// once for the process, the sample format of a stream, its times, and whether a server seems to
// be there. Any thread: the table is loaded once and never changes after.
#pragma once

#include "platform/audio/CoreAudioTypes.h"
#include "platform/foundation/DynamicLibrary.h"

#include <pulse/pulseaudio.h>

#include <string>

// clang-format off
#define TW_PULSE_FUNCTIONS(X) \
    X(pa_threaded_mainloop_new) X(pa_threaded_mainloop_free) X(pa_threaded_mainloop_start) \
    X(pa_threaded_mainloop_stop) X(pa_threaded_mainloop_lock) X(pa_threaded_mainloop_unlock) \
    X(pa_threaded_mainloop_wait) X(pa_threaded_mainloop_signal) X(pa_threaded_mainloop_get_api) \
    X(pa_threaded_mainloop_set_name) X(pa_proplist_new) X(pa_proplist_free) X(pa_proplist_sets) \
    X(pa_context_new_with_proplist) X(pa_context_set_state_callback) \
    X(pa_context_set_subscribe_callback) X(pa_context_connect) X(pa_context_get_state) \
    X(pa_context_errno) X(pa_context_subscribe) X(pa_context_get_sink_info_by_name) \
    X(pa_context_disconnect) X(pa_context_unref) X(pa_stream_new_with_proplist) \
    X(pa_stream_set_state_callback) X(pa_stream_set_write_callback) \
    X(pa_stream_set_moved_callback) X(pa_stream_connect_playback) X(pa_stream_get_state) \
    X(pa_stream_get_buffer_attr) X(pa_stream_get_device_name) X(pa_stream_get_timing_info) \
    X(pa_stream_update_timing_info) X(pa_stream_writable_size) X(pa_stream_begin_write) \
    X(pa_stream_cancel_write) X(pa_stream_write) X(pa_stream_cork) X(pa_stream_drain) \
    X(pa_stream_flush) X(pa_stream_prebuf) X(pa_stream_disconnect) X(pa_stream_unref) \
    X(pa_operation_cancel) X(pa_operation_unref) X(pa_strerror)
// clang-format on
TW_DYNAMIC_LIBRARY(TwPulseLibrary, TW_PULSE_FUNCTIONS)

// The functions, loaded at the first call; null and why when libpulse cannot be loaded.
const TwPulseLibrary *TwPulseLoad(std::string *whyNot);

// Pulse's sample format for the stream's, PA_SAMPLE_INVALID for one it has none for.
pa_sample_format_t TwPulseSampleFormat(const AudioStreamBasicDescription &format);

// libpulse's time events take the time of day: the time of day that far from now.
timeval TwPulseAfter(long microseconds);

// How long until a sink that reads a block at a time (a null sink, a Bluetooth one) takes its
// next frames from the stream: what it holds of them, less the answer's age. A sink that refills
// at a mark reads sooner, but it rewinds what a write changes behind its read index. Long while
// the stream is not read.
long TwPulseSinkReadsIn(const pa_timing_info &timing);

// Whether a server seems to be there where libpulse looks (PULSE_SERVER, PULSE_RUNTIME_PATH,
// XDG_RUNTIME_DIR): cheap, no connection.
bool TwPulseServerPresent();
