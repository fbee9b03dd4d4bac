#!/bin/bash
# A private JACK server for the tests: jackd on its dummy driver (two playback ports, a cycle of
# 1024 frames), named after its directory so that no other server is touched, and a runtime
# directory of its own in which no PipeWire or PulseAudio server is found.
#   server.sh DIR start|stop|restart|destroy     (start and restart print nothing on success)
#   TW_JACK_RATE=48000 server.sh DIR start       (another rate than 44,100 Hz)
#   . <(server.sh DIR env)                       (the environment a client needs)
set -u
dir=$1
command=$2
name=tw-$(basename "$dir")

environment() {
    echo "export JACK_DEFAULT_SERVER='$name' JACK_NO_START_SERVER=1 XDG_RUNTIME_DIR='$dir/run'"
    echo "unset PULSE_SERVER PIPEWIRE_REMOTE JACK_PROMISCUOUS_SERVER"
}

start() {
    mkdir -p "$dir/run" && chmod 700 "$dir/run"
    eval "$(environment)"
    jackd --no-realtime -n "$name" -d dummy -r "${TW_JACK_RATE:-44100}" -p 1024 \
        >> "$dir/jackd.log" 2>&1 &
    echo $! > "$dir/jackd.pid"
    for _ in $(seq 100); do
        jack_lsp 2> /dev/null | grep -q system:playback_2 && return 0
        sleep 0.05
    done
    echo "jackd did not start" >&2
    return 1
}

stop() {
    [ -f "$dir/jackd.pid" ] || return 0
    local pid
    pid=$(cat "$dir/jackd.pid") && rm -f "$dir/jackd.pid"
    kill "$pid" 2> /dev/null
    for _ in $(seq 60); do
        kill -0 "$pid" 2> /dev/null || return 0
        sleep 0.05
    done
    kill -KILL "$pid" 2> /dev/null
    rm -f "/dev/shm/jack_${name}_$(id -u)_0"
    return 0
}

case $command in
start) start ;;
stop) stop ;;
restart) stop && start ;;
destroy)
    # A client that exited a moment ago is still being removed, and jackd then may not answer
    # SIGTERM (and killed, it leaves its shared memory behind): its ports go first.
    eval "$(environment)"
    for _ in $(seq 40); do
        [ -f "$dir/jackd.pid" ] && jack_lsp 2> /dev/null | grep -qv '^system:' || break
        sleep 0.05
    done
    stop
    rm -rf "$dir"
    ;;
env) environment ;;
*) echo "usage: $0 DIR start|stop|restart|destroy|env" >&2; exit 2 ;;
esac
