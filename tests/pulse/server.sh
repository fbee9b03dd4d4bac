#!/bin/bash
# A private PulseAudio daemon for the tests and benchmarks, run as a user runs it (a per-user
# daemon, as root too): its own runtime, state and config directories and session bus, Debian's
# usual modules without the hardware and login ones, and two null sinks at 44,100 Hz (tw_null,
# the default, and tw_other) whose monitors can be recorded with parec.
#   server.sh DIR start|stop|restart|destroy     (start and restart print nothing on success)
#   TW_PULSE_REWINDS=1 server.sh DIR start       (null sinks that rewind, as a sound card does)
#   . <(server.sh DIR env)                       (the environment a client needs)
set -u
dir=$1
command=$2
run=$dir/run

environment() {
    echo "export XDG_RUNTIME_DIR='$run' PULSE_RUNTIME_PATH='$run/pulse'"
    echo "export XDG_CONFIG_HOME='$dir/config' XDG_STATE_HOME='$dir/state'"
    echo "export PULSE_STATE_PATH='$dir/state/pulse' PULSE_CLIENTCONFIG='$dir/client.conf'"
    [ -f "$dir/bus" ] && echo "export DBUS_SESSION_BUS_ADDRESS='$(cat "$dir/bus")'"
    echo "unset PULSE_SERVER PULSE_SINK PULSE_SOURCE PIPEWIRE_REMOTE"
}

configure() {
    mkdir -p "$run/pulse" "$dir/config/pulse" "$dir/state/pulse"
    chmod 700 "$run" "$run/pulse"
    # No client of ours starts a daemon of its own when this one is down (pactl included).
    echo "autospawn = no" > "$dir/client.conf"
    cat > "$dir/config/pulse/daemon.conf" << 'EOC'
default-sample-rate = 44100
alternate-sample-rate = 44100
EOC
    # A null sink that rewinds (as a sound card's does when a stream starts) makes its monitor
    # lose the span it rewound: the recordings are exact only without rewinds.
    local rewinds=norewinds=1
    [ "${TW_PULSE_REWINDS:-0}" = 1 ] && rewinds=
    # Debian's default.pa less what needs hardware, a system bus or a login session.
    cat > "$dir/config/pulse/default.pa" << EOC
.fail
load-module module-device-restore
load-module module-stream-restore
load-module module-card-restore
load-module module-augment-properties
load-module module-switch-on-port-available
load-module module-native-protocol-unix
load-module module-null-sink sink_name=tw_null rate=44100 channels=2 $rewinds sink_properties=device.description="Tidewell\ test\ sink"
load-module module-null-sink sink_name=tw_other rate=44100 channels=2 $rewinds sink_properties=device.description="Tidewell\ other\ sink"
load-module module-default-device-restore
load-module module-always-sink
load-module module-intended-roles
load-module module-suspend-on-idle
load-module module-position-event-sounds
load-module module-role-cork
load-module module-filter-heuristics
load-module module-filter-apply
set-default-sink tw_null
EOC
}

wait_for() { # tries command...
    local tries=$1
    shift
    for _ in $(seq "$tries"); do
        "$@" > /dev/null 2>&1 && return 0
        sleep 0.05
    done
    return 1
}

has_sinks() {
    local sinks
    sinks=$(pactl list short sinks 2> /dev/null) || return 1
    [[ $sinks == *tw_null* && $sinks == *tw_other* ]]
}

start() {
    configure
    eval "$(environment)"
    if [ ! -f "$dir/bus" ]; then
        dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 \
            3> "$dir/bus.tmp" 4> "$dir/bus.pid" || return 1
        head -n 1 "$dir/bus.tmp" > "$dir/bus" && rm -f "$dir/bus.tmp"
        eval "$(environment)"
    fi
    # A daemon killed outright leaves its pid file, and nothing may reap it here (it stays a
    # zombie): the new one would take it for itself running already.
    if [ -f "$run/pulse/pid" ] && ! alive "$(cat "$run/pulse/pid")"; then
        rm -f "$run/pulse/pid" "$run/pulse/native"
    fi
    # A per-user daemon: as root it only warns (no --system, whose clients need a system-wide
    # socket and group). No idle exit, so that the tests' pauses do not end it.
    pulseaudio --daemonize=no --exit-idle-time=-1 -n -F "$dir/config/pulse/default.pa" \
        --log-target=stderr > "$dir/pulseaudio.log" 2>&1 &
    echo $! > "$dir/pulseaudio.pid"
    wait_for 200 has_sinks || { echo "pulseaudio or its sinks did not come" >&2; return 1; }
    # A restart in the same directory restores the default of before; the tests begin on tw_null.
    wait_for 100 pactl set-default-sink tw_null || return 1
}

# Whether the process runs (an exited daemon stays a zombie until whoever adopted it reaps it).
alive() {
    local state
    state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2> /dev/null)
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

stop() {
    [ -f "$dir/pulseaudio.pid" ] || return 0
    local pid
    pid=$(cat "$dir/pulseaudio.pid")
    rm -f "$dir/pulseaudio.pid"
    kill "$pid" 2> /dev/null
    for _ in $(seq 60); do
        alive "$pid" || break
        sleep 0.02
    done
    kill -KILL "$pid" 2> /dev/null
    rm -f "$run/pulse/native" "$run/pulse/pid"
    return 0
}

case $command in
start) start ;;
stop) stop ;;
restart) stop && start ;;
destroy)
    stop
    [ -f "$dir/bus.pid" ] && kill "$(cat "$dir/bus.pid")" 2> /dev/null
    rm -rf "$dir"
    ;;
env) environment ;;
*) echo "usage: $0 DIR start|stop|restart|destroy|env" >&2; exit 2 ;;
esac
