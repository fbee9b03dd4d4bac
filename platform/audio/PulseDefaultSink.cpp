// The Pulse server's default sink (see PulseDefaultSink.h). PulseDefaultSink*: the main thread;
// the static callbacks below: libpulse's mainloop thread.
#include "platform/audio/PulseDefaultSink.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/subscribe.h>
#include <pulse/thread-mainloop.h>

#include <mutex>

#include <dlfcn.h>

namespace {

// Follows the description of the Pulse server's default sink over a connection of its own. Start
// loads libpulse, builds a mainloop and a context and starts the loop's thread; once the context
// is ready, the callbacks subscribe to server changes and ask for the default. Each answer passes
// from serverInfo through sinkInfo to setName, which stores the text that PulseDefaultSinkName
// copies out. All state sits in one Watch: the mutex guards the name, and the other fields are
// written only while the loop's thread is not running.
constexpr const char *kLibrary = "libpulse.so.0";

struct PulseLibrary {
    decltype(&::pa_threaded_mainloop_new) threaded_mainloop_new;
    decltype(&::pa_threaded_mainloop_get_api) threaded_mainloop_get_api;
    decltype(&::pa_threaded_mainloop_set_name) threaded_mainloop_set_name;
    decltype(&::pa_threaded_mainloop_start) threaded_mainloop_start;
    decltype(&::pa_threaded_mainloop_stop) threaded_mainloop_stop;
    decltype(&::pa_threaded_mainloop_free) threaded_mainloop_free;
    decltype(&::pa_context_new) context_new;
    decltype(&::pa_context_set_state_callback) context_set_state_callback;
    decltype(&::pa_context_connect) context_connect;
    decltype(&::pa_context_get_state) context_get_state;
    decltype(&::pa_context_set_subscribe_callback) context_set_subscribe_callback;
    decltype(&::pa_context_subscribe) context_subscribe;
    decltype(&::pa_context_get_server_info) context_get_server_info;
    decltype(&::pa_context_get_sink_info_by_name) context_get_sink_info_by_name;
    decltype(&::pa_context_disconnect) context_disconnect;
    decltype(&::pa_context_unref) context_unref;
    decltype(&::pa_operation_unref) operation_unref;
};

// The slot's type comes from libpulse's header, but the name is plain text that the compiler
// cannot check against it: a wrong pairing would call one function through another's signature.
template <typename Function> bool resolve(void *library, Function &slot, const char *name) {
    slot = reinterpret_cast<Function>(dlsym(library, name));
    return slot != nullptr;
}

// Stops at the first missing function and leaves the later slots null, so the table may be used
// only after a true result. The handle then stays open, because the pointers lead into the
// library.
bool load(PulseLibrary &pa) {
    void *library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        return false;
    return resolve(library, pa.threaded_mainloop_new, "pa_threaded_mainloop_new") &&
           resolve(library, pa.threaded_mainloop_get_api, "pa_threaded_mainloop_get_api") &&
           resolve(library, pa.threaded_mainloop_set_name, "pa_threaded_mainloop_set_name") &&
           resolve(library, pa.threaded_mainloop_start, "pa_threaded_mainloop_start") &&
           resolve(library, pa.threaded_mainloop_stop, "pa_threaded_mainloop_stop") &&
           resolve(library, pa.threaded_mainloop_free, "pa_threaded_mainloop_free") &&
           resolve(library, pa.context_new, "pa_context_new") &&
           resolve(library, pa.context_set_state_callback, "pa_context_set_state_callback") &&
           resolve(library, pa.context_connect, "pa_context_connect") &&
           resolve(library, pa.context_get_state, "pa_context_get_state") &&
           resolve(library, pa.context_set_subscribe_callback,
                   "pa_context_set_subscribe_callback") &&
           resolve(library, pa.context_subscribe, "pa_context_subscribe") &&
           resolve(library, pa.context_get_server_info, "pa_context_get_server_info") &&
           resolve(library, pa.context_get_sink_info_by_name, "pa_context_get_sink_info_by_name") &&
           resolve(library, pa.context_disconnect, "pa_context_disconnect") &&
           resolve(library, pa.context_unref, "pa_context_unref") &&
           resolve(library, pa.operation_unref, "pa_operation_unref");
}

struct Watch {
    bool loadTried = false, loaded = false;
    PulseLibrary pa{};
    pa_threaded_mainloop *loop = nullptr;
    pa_context *context = nullptr;
    std::mutex nameMutex; // the main thread reads what libpulse's thread writes
    std::string name;
};

Watch &watch() {
    static Watch w;
    return w;
}

// The name must not be null, which the string assignment cannot take; the callers check first. The
// text is copied because libpulse keeps it valid only during the callback.
void setName(const char *name) {
    Watch &w = watch();
    std::lock_guard lock(w.nameMutex);
    w.name = name;
}

// Gives up our reference only: the request still runs and its callback still comes. Null means the
// request could not be made.
void forget(pa_operation *operation) {
    if (operation != nullptr)
        watch().pa.operation_unref(operation);
}

// Comes with eol 0 for the sink found, then again with a positive eol and no info, or with a
// negative eol on failure. Those other calls leave the name as it was.
void sinkInfo(pa_context *, const pa_sink_info *info, int eol, void *) {
    if (eol == 0 && info != nullptr && info->description != nullptr)
        setName(info->description);
}

// The server's answer holds only the sink's internal name, so a second request fetches its
// description.
void serverInfo(pa_context *context, const pa_server_info *info, void *) {
    if (info != nullptr && info->default_sink_name != nullptr)
        forget(watch().pa.context_get_sink_info_by_name(context, info->default_sink_name, sinkInfo,
                                                        nullptr));
}

void askForTheDefault(pa_context *context) {
    forget(watch().pa.context_get_server_info(context, serverInfo, nullptr));
}

void serverChanged(pa_context *context, pa_subscription_event_type_t type, uint32_t, void *) {
    // The type packs the facility and the kind of change together: a changed server arrives as
    // 0x10 | 0x07 = 0x17, and the mask 0x0F leaves 7, the server facility.
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
        askForTheDefault(context);
}

void stateChanged(pa_context *context, void *) {
    const PulseLibrary &pa = watch().pa;
    switch (pa.context_get_state(context)) {
    case PA_CONTEXT_READY:
        // Subscribing comes before the first question, so a default that changes while the answer
        // is on its way still raises an event and is asked for again.
        pa.context_set_subscribe_callback(context, serverChanged, nullptr);
        forget(pa.context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr));
        askForTheDefault(context);
        break;
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
        setName("");
        break;
    default:
        break;
    }
}

} // namespace

bool PulseDefaultSinkStart() {
    Watch &w = watch();
    // Tried once per process: after a failed load, later starts return false without another
    // dlopen.
    if (!w.loadTried) {
        w.loadTried = true;
        w.loaded = load(w.pa);
    }
    if (!w.loaded)
        return false;
    if (w.loop != nullptr)
        return true;
    const PulseLibrary &pa = w.pa;
    w.loop = pa.threaded_mainloop_new();
    if (w.loop == nullptr)
        return false;
    w.context = pa.context_new(pa.threaded_mainloop_get_api(w.loop), "Tidewell");
    if (w.context == nullptr) {
        PulseDefaultSinkStop();
        return false;
    }
    pa.threaded_mainloop_set_name(w.loop, "tw-pulse");
    pa.context_set_state_callback(w.context, stateChanged, nullptr);
    // The loop's thread does not exist yet, so the context can be used here without the mainloop
    // lock. Connecting only begins here, and the outcome reaches stateChanged.
    // PA_CONTEXT_NOAUTOSPAWN keeps libpulse from launching a server for the watch.
    if (pa.context_connect(w.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        pa.threaded_mainloop_start(w.loop) < 0) {
        PulseDefaultSinkStop();
        return false;
    }
    return true;
}

// The loop outlives a lost connection, so this stays true and Start does nothing until Stop has
// run.
bool PulseDefaultSinkRunning() {
    return watch().loop != nullptr;
}

std::string PulseDefaultSinkName() {
    Watch &w = watch();
    std::lock_guard lock(w.nameMutex);
    return w.name;
}

// Also clears up a half-made start, when the context may still be null. The thread ends first, so
// the context can be taken down without the mainloop lock, and the context goes before the loop
// whose API it uses.
void PulseDefaultSinkStop() {
    Watch &w = watch();
    if (w.loop == nullptr)
        return;
    const PulseLibrary &pa = w.pa;
    pa.threaded_mainloop_stop(w.loop); // joins its thread; no callback runs after it
    if (w.context != nullptr) {
        pa.context_disconnect(w.context);
        pa.context_unref(w.context);
        w.context = nullptr;
    }
    pa.threaded_mainloop_free(w.loop);
    w.loop = nullptr;
    setName("");
}
