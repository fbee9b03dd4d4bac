#!/bin/sh
# Records the monitor TW_SINK of the tests' server into TW_RECORDING (raw 16-bit stereo at
# 44,100 Hz) until interrupted.
exec parec --latency-msec=20 -d "$TW_SINK" --format=s16le --rate=44100 --channels=2 --raw \
    > "$TW_RECORDING"
