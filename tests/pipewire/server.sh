#!/bin/bash
# A private PipeWire server for the tests and benchmarks: pipewire, wireplumber and pipewire-pulse
# in their own runtime directory with their own session bus, the graph at 44,100 Hz, and two null
# sinks (tw_null, the default, and tw_other) whose monitors can be recorded with parec.
#   server.sh DIR start|stop|restart|destroy     (start and restart print nothing on success)
#   . <(server.sh DIR env)                       (the environment a client needs)
set -u
dir=$1
command=$2
run=$dir/run

environment() {
    echo "export XDG_RUNTIME_DIR='$run' XDG_CONFIG_HOME='$dir/config' XDG_STATE_HOME='$dir/state'"
    echo "export PIPEWIRE_RUNTIME_DIR='$run' PULSE_RUNTIME_PATH='$run/pulse'"
    [ -f "$dir/bus" ] && echo "export DBUS_SESSION_BUS_ADDRESS='$(cat "$dir/bus")'"
    echo "unset PULSE_SERVER PIPEWIRE_REMOTE"
}

sink() { # name description
    cat <<EOC
    { factory = adapter
      args = {
        factory.name = support.null-audio-sink
        node.name = "$1"
        node.description = "$2"
        media.class = Audio/Sink
        audio.position = [ FL FR ]
        audio.rate = 44100
        monitor.channel-volumes = false
        object.linger = true
      }
    }
EOC
}

configure() {
    mkdir -p "$run" "$dir/config/pipewire/pipewire.conf.d" "$dir/state"
    chmod 700 "$run"
    {
        echo "context.properties = {"
        echo "    default.clock.rate = 44100"
        echo "    default.clock.allowed-rates = [ 44100 ]"
        echo "}"
        echo "context.objects = ["
        sink tw_null "Tidewell test sink"
        sink tw_other "Tidewell other sink"
        echo "]"
    } > "$dir/config/pipewire/pipewire.conf.d/10-tidewell-tests.conf"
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
    pipewire > "$dir/pipewire.log" 2>&1 &
    echo $! > "$dir/pipewire.pid"
    wait_for 100 test -S "$run/pipewire-0" || { echo "pipewire did not start" >&2; return 1; }
    wireplumber > "$dir/wireplumber.log" 2>&1 &
    echo $! > "$dir/wireplumber.pid"
    pipewire-pulse > "$dir/pipewire-pulse.log" 2>&1 &
    echo $! > "$dir/pipewire-pulse.pid"
    wait_for 600 has_sinks || { echo "the Pulse server or its sinks did not come" >&2; return 1; }
    wait_for 100 pactl set-default-sink tw_null || return 1
}

stop() {
    local pids=()
    for name in pipewire-pulse wireplumber pipewire; do
        [ -f "$dir/$name.pid" ] && pids+=("$(cat "$dir/$name.pid")") && rm -f "$dir/$name.pid"
    done
    [ ${#pids[@]} -eq 0 ] && return 0
    kill "${pids[@]}" 2> /dev/null
    for _ in $(seq 60); do
        kill -0 "${pids[@]}" 2> /dev/null || break
        sleep 0.05
    done
    kill -KILL "${pids[@]}" 2> /dev/null
    rm -f "$run/pipewire-0" "$run/pipewire-0.lock" "$run/pulse/native" "$run/pulse/pid"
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
