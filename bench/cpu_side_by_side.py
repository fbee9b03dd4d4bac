#!/usr/bin/env python3
"""The silent output's CPU of two or more builds of the program, run side by side.

Each round starts every build on the silent output (terminal screen), presses play in all of them
at once and counts each one's task clock, page faults and context switches with `perf stat` over
the same window: from half a second before the first refill, over four refills. Side by side, the
machine's load falls on every build alike, which a figure measured alone (bench/figures --only
cpu, against the decode floor) cannot say. Prints each round and the medians, and each build's
median task clock against the first one's.

    bench/cpu_side_by_side.py [--rounds N] EXE [EXE ...]
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time

FIRST_FILL_SECONDS = 2 * 2**20 / 176400  # the first fill's bytes at 44,100 Hz, 16-bit stereo
REFILL_SECONDS = 262144 / 44100  # a refill's frames


def environment(runtime):
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "SDL_AUDIODRIVER", "PULSE_SERVER"):
        env.pop(name, None)
    env.update(TIDEWELL_OUTPUT="silent", XDG_RUNTIME_DIR=runtime)
    return env


def counts(path):
    values = {}
    for line in open(path):
        fields = line.strip().split(",")
        if len(fields) > 3 and fields[0][:1].isdigit():
            values[fields[2]] = float(fields[0])
    return values


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("exes", nargs="+")
    options = parser.parse_args()
    results = {exe: [] for exe in options.exes}
    scratch = tempfile.mkdtemp(prefix="tw-cpu-")
    for round_ in range(options.rounds):
        players = [subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL,
                                    env=environment(tempfile.mkdtemp(dir=scratch)))
                   for exe in options.exes]
        for player in players:
            for line in player.stdout:
                if line.startswith(b"Tidewell:"):
                    break
        for player in players:
            player.stdin.write(b" ")
            player.stdin.flush()
        time.sleep(FIRST_FILL_SECONDS - 0.5)
        stats = []
        for i, player in enumerate(players):
            out = os.path.join(scratch, f"stat.{i}")
            stats.append((subprocess.Popen(
                ["perf", "stat", "-x,", "-o", out, "-e",
                 "task-clock,page-faults,context-switches", "-p", str(player.pid), "--",
                 "sleep", str(4 * REFILL_SECONDS)]), out))
        for stat, _ in stats:
            stat.wait()
        for (_, out), exe in zip(stats, options.exes):
            results[exe].append(counts(out))
        for player in players:
            player.stdin.write(b"q")
            player.stdin.flush()
            player.wait(10)
        print(round_, [(round(r[-1]["task-clock"], 1), int(r[-1]["page-faults"]),
                        int(r[-1]["context-switches"])) for r in results.values()], flush=True)
    first = statistics.median(r["task-clock"] for r in results[options.exes[0]])
    for exe in options.exes:
        clock = statistics.median(r["task-clock"] for r in results[exe])
        print(f"{exe}: task clock {clock:.2f} ms ({clock / first:.3f} of the first), page faults "
              f"{statistics.median(r['page-faults'] for r in results[exe]):.0f}, context switches "
              f"{statistics.median(r['context-switches'] for r in results[exe]):.0f}")


if __name__ == "__main__":
    main()
