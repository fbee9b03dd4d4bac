#!/usr/bin/env python3
"""Whether the program's resident size stays flat over a long song: a soak in a minute or two.

Plays a long song (the bundle's song repeated, encoded once with lame and kept in the build
directory) on SDL's disk driver writing to /dev/null with no delay, so that it runs flat out at
many times real time, on the terminal screen (no display; Space plays), with the desktop's player
controls on a private session bus, and --presses pauses, each resumed at once, after each sample.
Samples VmRSS every --interval seconds and prints its least-squares slope per hour of song and per
refill after the first minute of song, beside the refill count, and which mappings grew (the
program's zero-filled statics, the heap, other anonymous memory: malloc's thread arenas and the
threads' stacks) between the first minute and the end. The song's position comes from the log's
refill lines: the ring's fill at the pull that asked for a refill and the bytes decoded before it.

    bench/bench_memory_soak.py [--build build/release] [--minutes 75] [--interval 1]
                               [--presses 2] [--song MP3] [--no-bus] [--trace]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BYTES_PER_SECOND = 44100 * 4
# Where the song's position is measured from: the first minute holds the start's own growth (the
# ring, the first fill, the libraries' first allocations).
SETTLED_SECONDS = 60
# The target: at most this much growth per hour of song.
TARGET_KB_PER_HOUR = 50


def long_prefix(build, minutes, given):
    """A copy of the program's prefix whose bundle holds a song of about `minutes` minutes."""
    prefix = os.path.join(build, f"bench-soak-{minutes}min")
    target = os.path.join(prefix, "share", "tidewell", "midnight-ride.mp3")
    os.makedirs(os.path.join(prefix, "bin"), exist_ok=True)
    shutil.copytree(os.path.join(build, "share", "tidewell"), os.path.dirname(target),
                    dirs_exist_ok=True, ignore=shutil.ignore_patterns("midnight-ride.mp3"))
    shutil.copy2(os.path.join(build, "bin", "tidewell"), os.path.join(prefix, "bin"))
    if given:
        shutil.copy2(given, target)
    elif not os.path.exists(target):
        for tool in ("mpg123", "sox", "lame"):
            if not shutil.which(tool):
                sys.exit(f"bench_memory_soak: needs {tool} to make the long song (or --song)")
        song = os.path.join(build, "share", "tidewell", "midnight-ride.mp3")
        with tempfile.TemporaryDirectory() as work:
            one, many = os.path.join(work, "one.wav"), os.path.join(work, "many.wav")
            subprocess.run(["mpg123", "-q", "-w", one, song], check=True)
            length = float(subprocess.run(["soxi", "-D", one], capture_output=True, text=True,
                                          check=True).stdout)
            copies = max(1, round(minutes * 60 / length))
            subprocess.run(["sox"] + [one] * copies + [many], check=True)
            # A fast encoding: what is measured is the program, not the sound.
            subprocess.run(["lame", "--quiet", "-b", "128", "-q", "7", many, target + ".part"],
                           check=True)
            os.rename(target + ".part", target)
    return os.path.join(prefix, "bin", "tidewell")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def mappings(pid):
    """Resident kB by mapping kind: the program's zero-filled statics (the anonymous mapping
    right after its own), the heap, other anonymous memory (malloc's thread arenas and the
    threads' stacks), the ring's views, the libraries and the rest."""
    kinds = {}
    kind = None
    previous = ("", 0)
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            parts = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = parts[5] if len(parts) >= 6 else ""
                start, end = (int(a, 16) for a in parts[0].split("-"))
                follows_program = previous[0].endswith("/tidewell") and previous[1] == start
                previous = (name, end)
                if ".so" in name:
                    kind = "libraries"
                elif name == "" and follows_program:
                    kind = "statics"
                elif name == "[heap]":
                    kind = "heap"
                elif name.startswith("[stack"):
                    kind = "main stack"
                elif "memfd" in name or "(deleted)" in line or name.startswith("/dev/zero"):
                    kind = "ring views"
                elif name == "":
                    kind = "anonymous"
                else:
                    kind = "other"
            elif parts and parts[0] == "Rss:" and kind:
                kinds[kind] = kinds.get(kind, 0) + int(parts[1])
    return kinds


def slope(xs, ys):
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0


class Log:
    """The program's standard error, read on a thread of its own: each refill's time, the song's
    position then (in seconds) and its ordinal; the song's end."""

    def __init__(self, stream):
        self.refills = []  # (monotonic time, song seconds)
        self.ended = threading.Event()
        self.lines = []
        self.thread = threading.Thread(target=self.read, args=(stream,), daemon=True)
        self.thread.start()

    def read(self, stream):
        available = None
        for raw in stream:
            line = raw.decode(errors="replace").rstrip("\n")
            now = time.monotonic()
            if len(self.lines) < 40:
                self.lines.append(line)
            if line.startswith("Available Bytes not enough: "):
                available = int(line.split(": ")[1])
            elif line.startswith("Reading from ") and available is not None:
                decoded = int(line.split()[2])
                self.refills.append((now, (decoded - available) / BYTES_PER_SECOND))
            elif line == "End of Song":
                self.ended.set()

    def position(self, at):
        """The song's position at a monotonic time, between the refills around it; None before
        the second refill or after the last."""
        points = list(self.refills)
        for ordinal, ((t0, s0), (t1, s1)) in enumerate(zip(points, points[1:])):
            if t0 <= at <= t1 and t1 > t0:
                return s0 + (s1 - s0) * (at - t0) / (t1 - t0), ordinal
        return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--minutes", type=int, default=75, help="the song's length")
    parser.add_argument("--interval", type=float, default=1.0, help="seconds between samples")
    parser.add_argument("--song", help="a long MP3 to play instead of making one")
    parser.add_argument("--no-bus", action="store_true", help="no private session bus")
    parser.add_argument("--trace", action="store_true", help="print every sample")
    parser.add_argument("--presses", type=int, default=2,
                        help="pauses, each resumed at once, between two samples")
    args = parser.parse_args()

    exe = long_prefix(args.build, args.minutes, args.song)
    runtime = tempfile.mkdtemp()
    env = dict(os.environ)
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "PULSE_SERVER", "DBUS_SESSION_BUS_ADDRESS"):
        env.pop(name, None)
    env.update(TIDEWELL_OUTPUT="sdl", SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE="/dev/null",
               SDL_DISKAUDIODELAY="0", XDG_RUNTIME_DIR=runtime)
    bus = None
    if not args.no_bus and shutil.which("dbus-daemon"):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()

    program = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, env=env)
    log = Log(program.stderr)
    samples = []  # (monotonic time, VmRSS kB)
    settled = ended = None
    try:
        # The program's start (its bus connection among it) is over before the song starts: the
        # first minute of song plays here in under a second.
        time.sleep(2.0)
        program.stdin.write(b" ")
        program.stdin.flush()
        while not log.ended.is_set() and program.poll() is None:
            now = time.monotonic()
            samples.append((now, rss_kb(program.pid)))
            if settled is None and log.refills and log.refills[-1][1] >= SETTLED_SECONDS:
                settled = mappings(program.pid)
            # Each press goes through the control and the player controls' property changes.
            for _ in range(args.presses):
                program.stdin.write(b" ")
                program.stdin.flush()
                time.sleep(0.02)
                program.stdin.write(b" ")
                program.stdin.flush()
                time.sleep(0.02)
            time.sleep(max(0.0, args.interval - (time.monotonic() - now)))
        if program.poll() is None:
            ended = mappings(program.pid)
            program.stdin.write(b"q")
            program.stdin.flush()
            program.wait(10)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
        if bus:
            bus.terminate()
            bus.wait()
        shutil.rmtree(runtime, ignore_errors=True)

    points = []
    for at, kb in samples:
        where = log.position(at)
        if where and where[0] >= SETTLED_SECONDS:
            points.append((where[0] / 3600, where[1], kb))
    if len(points) < 5:
        print("\n".join(log.lines))
        sys.exit(f"bench_memory_soak: only {len(points)} samples after the first minute of song")
    if args.trace:
        for song_hours, refill, kb in points:
            print(f"  song {song_hours * 60:6.1f} min  refill {refill:5d}  VmRSS {kb} kB")
    hours = points[-1][0] - points[0][0]
    per_hour = slope([p[0] for p in points], [p[2] for p in points])
    per_refill = slope([p[1] for p in points], [p[2] for p in points]) * 1024
    refills = len(log.refills)
    controls = bus and not any(line.startswith("No session bus") for line in log.lines)
    print(f"Song played: {log.refills[-1][1] / 60:.1f} min of song in "
          f"{samples[-1][0] - samples[0][0]:.0f} s, {refills} refills, "
          f"{2 * args.presses * len(samples)} presses, "
          f"{'with' if controls else 'without'} the player controls on a session bus")
    print(f"Resident size: {points[0][2] / 1024:.1f} MiB after the first minute, "
          f"{points[-1][2] / 1024:.1f} MiB at the end ({len(points)} samples over "
          f"{hours * 60:.0f} min of song)")
    if settled and ended:
        grown = {k: ended.get(k, 0) - settled.get(k, 0) for k in set(settled) | set(ended)}
        print("Growth by mapping since the first minute (kB): " +
              ", ".join(f"{k} {v:+d}" for k, v in sorted(grown.items(), key=lambda kv: -kv[1])))
    verdict = "holds" if per_hour <= TARGET_KB_PER_HOUR else "misses"
    print(f"Resident size slope: {per_hour:+.0f} kB per hour of song, {per_refill:+.0f} bytes per "
          f"refill (target: at most {TARGET_KB_PER_HOUR} kB per hour: {verdict})")


if __name__ == "__main__":
    main()
