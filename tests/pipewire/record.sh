#!/bin/sh
# Records the monitor TW_SINK of the tests' server into TW_RECORDING (raw 16-bit stereo at
# 44,100 Hz) until interrupted; real-time where the user may, so that a busy machine does not make
# the recorder itself lose what it hears. At a long latency, as a desktop's idle sink would be
# recorded: nothing holds the sink at a short one but the player itself.
set -- parec --latency-msec=500 -d "$TW_SINK" --format=s16le --rate=44100 --channels=2 --raw
if chrt -f 10 true 2> /dev/null; then
    set -- chrt -f 10 "$@"
fi
exec "$@" > "$TW_RECORDING"
