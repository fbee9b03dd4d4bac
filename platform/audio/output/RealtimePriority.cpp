// Real-time scheduling for the render thread, directly or through RealtimeKit over GDBus.
// RealtimeTryDirect: the render thread, once; RealtimeRequestForThread: a thread of its own (it may
// wait a second for the system bus); the rest: the main thread.
#include "platform/audio/output/RealtimePriority.h"

#include "platform/foundation/Log.h"

#include <gio/gio.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>

namespace {

// What RealtimeKit allows by default; the limit it asks every client to set.
constexpr rlim_t kRealtimeCpuMicroseconds = 200000;

// Doubles as the interface name in the property reads, since the service and its interface are
// spelled alike.
constexpr const char *kBusName = "org.freedesktop.RealtimeKit1";
constexpr const char *kObjectPath = "/org/freedesktop/RealtimeKit1";

// One property of RealtimeKit's object as a 64-bit number; fallback when it cannot be read.
long long realtimeKitProperty(GDBusConnection *bus, const char *name, long long fallback) {
    GError *error = nullptr;
    // The expected reply type "(v)" makes a reply of another shape fail like a missing service, so
    // the unpacking below can rely on it. The wait ends after 1000 ms.
    GVariant *reply = g_dbus_connection_call_sync(
        bus, kBusName, kObjectPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kBusName, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 1000,
        nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return fallback;
    }
    GVariant *boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    long long value = fallback;
    // The two properties read here differ in width: the priority is a 32-bit number, the CPU time
    // a 64-bit one. A value of any other type leaves the fallback in place.
    if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_INT32))
        value = g_variant_get_int32(boxed);
    else if (g_variant_is_of_type(boxed, G_VARIANT_TYPE_INT64))
        value = g_variant_get_int64(boxed);
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return value;
}

} // namespace

void RealtimeLimitCpuTime() {
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) != 0)
        return;
    // The soft limit cannot exceed the hard one, so checking the hard one is enough; one at or
    // below 200000 stays as it is. Lowering the hard limit is one-way for an unprivileged process.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > kRealtimeCpuMicroseconds) {
        limit.rlim_cur = kRealtimeCpuMicroseconds;
        limit.rlim_max = kRealtimeCpuMicroseconds;
        (void)setrlimit(RLIMIT_RTTIME, &limit);
    }
}

// The reset-on-fork flag keeps children from inheriting the real-time policy. The pthread call
// returns its error number rather than setting errno, so zero is the only success.
bool RealtimeTryDirect() {
    sched_param param{};
    param.sched_priority = kRenderThreadPriority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

bool RealtimeRequestForThread(pid_t tid, const char **whyNot) {
    GError *error = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        *whyNot = "no system bus for RealtimeKit";
        return false;
    }
    const long long maxPriority = realtimeKitProperty(bus, "MaxRealtimePriority", 0);
    const long long maxCpu = realtimeKitProperty(bus, "RTTimeUSecMax", kRealtimeCpuMicroseconds);
    if (maxPriority <= 0) {
        g_object_unref(bus);
        *whyNot = "RealtimeKit is not there";
        return false;
    }
    // RealtimeKit grants only to a process whose real-time CPU time is limited within its own.
    rlimit limit{};
    if (getrlimit(RLIMIT_RTTIME, &limit) == 0 &&
        (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > rlim_t(maxCpu))) {
        limit.rlim_cur = limit.rlim_max = rlim_t(std::max(1LL, maxCpu));
        (void)setrlimit(RLIMIT_RTTIME, &limit);
    }
    const guint32 priority = guint32(std::min<long long>(kRenderThreadPriority, maxPriority));
    GVariant *reply = g_dbus_connection_call_sync(
        bus, kBusName, kObjectPath, "org.freedesktop.RealtimeKit1", "MakeThreadRealtime",
        g_variant_new("(tu)", guint64(tid), priority), nullptr, G_DBUS_CALL_FLAGS_NONE, 1000,
        nullptr, &error);
    g_object_unref(bus);
    const bool granted = reply != nullptr;
    if (granted)
        g_variant_unref(reply);
    g_clear_error(&error);
    // What the thread got decides, not the answer: a call that timed out may have been carried
    // out, and a grant may have been undone.
    const int policy = sched_getscheduler(tid);
    if (policy == SCHED_FIFO || policy == SCHED_RR)
        return true;
    *whyNot = granted ? "RealtimeKit, whose grant did not hold" : "RealtimeKit refused";
    return false;
}

void RealtimeSayNormalPriority(const char *whyNot) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        Log("Audio output: the render thread runs at normal priority (neither SCHED_FIFO nor %s)",
            whyNot);
}
