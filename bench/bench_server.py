#!/usr/bin/env python3
# Tidewell through a real sound server (PipeWire, or Debian's PulseAudio daemon), side by side in
# the same run with the server's own floor client (pw-play at its default latency, or paplay) and
# with mpg123: the whole machine's CPU while playing (the player plus the server's processes, from
# /proc), the graph's quantum (PipeWire), press to sound, and dropouts with every core busy.
#
#   bench/bench_server.py [build/release/bin/tidewell] [--server pipewire|pulse] [--seconds 30]
#                         [--rounds 3] [--busy-seconds 182] [--output pipewire|pulse|sdl]
#   taskset -c 8-14 bench/bench_server.py ...   (server, players and busy loops on those cores)
#
# It starts a private server (tests/pipewire/server.sh or tests/pulse/server.sh), so it needs no
# desktop; build the program as it ships first (cmake --preset release && cmake --build --preset
# release).
import argparse
import array
import os
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from soundservers import ROOT, SCRIPTS, server, server_environment, server_pids

SONG = os.path.join(ROOT, 'Resources', 'midnight-ride.mp3')
SCREEN = b'q quits'
RATE = 44100
TICKS = os.sysconf('SC_CLK_TCK')


def cpu_seconds(pid):
    try:
        with open('/proc/%d/stat' % pid) as stat:
            fields = stat.read().rsplit(')', 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except OSError:
        return 0.0


class Recorder:
    """The default sink's monitor, read by parec in small pieces, each with its arrival time."""

    def __init__(self, env, latency_ms):
        self.chunks = []
        command = ['parec', '--latency-msec=%d' % latency_ms, '-d', 'tw_null.monitor',
                   '--format=s16le', '--rate=%d' % RATE, '--channels=2', '--raw']
        # The recorder must not drop what it hears itself: real-time where the user may.
        if subprocess.run(['chrt', '-f', '10', 'true'], capture_output=True).returncode == 0:
            command = ['chrt', '-f', '10'] + command
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, env=env, bufsize=0)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            data = self.process.stdout.read(1024)
            if not data:
                return
            self.chunks.append((time.monotonic(), data))

    def stop(self):
        self.process.terminate()
        self.process.wait()
        return array.array('I', b''.join(data for _, data in self.chunks))


def start_player(program, env):
    player = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, env=env, bufsize=0)
    seen = b''
    while SCREEN not in seen:
        byte = player.stdout.read(1)
        if not byte:
            raise SystemExit('the player ended before its screen:\n' +
                             player.stderr.read().decode(errors='replace'))
        seen += byte
    return player


def quit_player(player):
    player.stdin.write(b'q')
    player.stdin.close()
    player.wait(30)
    return player.stderr.read().decode(errors='replace')


def whole_machine_cpu(pid, servers, seconds):
    """The CPU seconds of the player and of the server's processes over the time given."""
    pids = [pid] + servers
    before = [cpu_seconds(p) for p in pids]
    time.sleep(seconds)
    return [cpu_seconds(p) - b for p, b in zip(pids, before)]


def tidewell_cpu(program, env, servers, seconds):
    player = start_player(program, env)
    time.sleep(1)
    player.stdin.write(b' ')
    time.sleep(1)
    used = whole_machine_cpu(player.pid, servers, seconds)
    quit_player(player)
    return used


def client_cpu(command, env, servers, seconds):
    """A peer playing the song: its CPU and the server's, as for the player."""
    player = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    time.sleep(2)
    used = whole_machine_cpu(player.pid, servers, seconds)
    player.terminate()
    player.wait()
    return used


def quantum(env):
    """The driver's quantum as pw-top shows it (it wants a terminal: script gives it one)."""
    run = subprocess.run(['script', '-qc', 'timeout 2 pw-top', '/dev/null'], env=dict(env, TERM='xterm'),
                         capture_output=True)
    text = re.sub(rb'\x1b\[[0-9;?]*[a-zA-Z]|\x1b\(B', b'', run.stdout).decode(errors='replace')
    found = re.findall(r'R\s+\d+\s+(\d+)\s+44100\s+[\d.]+us\s+[\d.]+us[^\n]*?tw_null', text)
    return int(found[-1]) if found else None


def press_to_sound(program, env, presses, fragment_ms):
    """Press to the first sound at the sink's monitor, in milliseconds, two ways: when the
    recorder got it (an upper bound, late by up to one fragment of the recorder's own), and when
    the sink played it by the recording's own clock. Each piece the recorder gets says that its
    last frame had played by the time it arrived; the piece that waited least around the press
    sets the clock, and the first frame of sound is placed on it. The recorder asks for fragments
    no shorter than the graph's quantum, so that it does not shorten the quantum it measures."""
    recorder = Recorder(env, latency_ms=fragment_ms)
    player = start_player(program, env)
    pressed = []
    for _ in range(presses):
        time.sleep(0.7)
        pressed.append(time.monotonic())
        player.stdin.write(b' ')
        time.sleep(0.5)
        player.stdin.write(b' ')
    quit_player(player)
    recorder.stop()
    pieces, offset = [], 0  # (arrival, first frame, frames)
    for arrived, data in recorder.chunks:
        pieces.append((arrived, offset // 4, array.array('I', data[:len(data) // 4 * 4])))
        offset += len(data)
    heard, played = [], []
    for press in pressed:
        first = next(((arrived, frame + i) for arrived, frame, frames in pieces if arrived > press
                      for i, value in enumerate(frames) if value), None)
        if first is None:
            continue
        clock = min((arrived - (frame + len(frames)) / RATE for arrived, frame, frames in pieces
                     if abs(arrived - press) < 1), default=None)
        if clock is None:
            continue
        heard.append((first[0] - press) * 1000)
        played.append((first[1] / RATE + clock - press) * 1000)
    return heard, played


def dropouts(recording, song):
    """Places the recording in the song; every stretch of sound that does not continue the song
    where the last left off exactly (silence put in, frames lost) is one dropout."""
    start = next((i for i, f in enumerate(recording) if f), len(recording))
    if start == len(recording):
        return None
    song_bytes = song.tobytes()
    found = song_bytes.find(recording[start:start + 64].tobytes())
    if found < 0 or found % 4:
        return None
    offset = found // 4 - start
    # The quit fades out the last few milliseconds of sound: they are not a dropout.
    end = max(i for i, f in enumerate(recording) if f) + 1 - 2048
    count, i = 0, start
    while i < end and i + offset < len(song):
        if recording[i] == song[i + offset]:
            i += 1
            continue
        # Out of step: find where the song goes on after the gap.
        j = i
        while j < end and recording[j] == 0:
            j += 1
        if j + 64 > end:
            break
        found = song_bytes.find(recording[j:j + 64].tobytes(), max(0, (i + offset - 4096) * 4))
        if found < 0 or found % 4:
            count += 1
            break
        count += 1
        offset = found // 4 - j
        i = j
    return count


def busy_cores():
    """One busy loop per core this process may run on (run it under taskset to keep to a set)."""
    loops = []
    for _ in range(len(os.sched_getaffinity(0))):
        loops.append(subprocess.Popen(['sh', '-c', 'while :; do :; done']))
    return loops


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('program', nargs='?',
                        default=os.path.join(ROOT, 'build', 'release', 'bin', 'tidewell'))
    parser.add_argument('--seconds', type=float, default=30)
    parser.add_argument('--busy-seconds', type=float, help='the busy run (default: --seconds; '
                        '182 plays the whole song)')
    parser.add_argument('--rounds', type=int, default=3, help='CPU rounds of each player')
    parser.add_argument('--server', choices=sorted(SCRIPTS), default='pipewire')
    parser.add_argument('--output', default='',
                        help="the program's output backend (default: the program's order)")
    args = parser.parse_args()
    directory = tempfile.mkdtemp(prefix='tidewell-bench-server-')
    try:
        server(args.server, directory, 'start')
        env = server_environment(args.server, directory)
        if args.output:
            env['TIDEWELL_OUTPUT'] = args.output
        servers = server_pids(args.server, env)
        print('server: %s (%d processes)' % (args.server, len(servers)))
        pcm = subprocess.run(['mpg123', '-q', '-s', SONG], check=True, capture_output=True).stdout
        song = array.array('I', pcm)
        wav = os.path.join(directory, 'song.wav')
        subprocess.run(['mpg123', '-q', '-w', wav, SONG], check=True)
        floor = (['pw-play', wav] if args.server == 'pipewire' else ['paplay', wav])

        # Rounds taken in turn, so that a change in the machine's load falls on every player.
        peers = ((floor[0], floor), ('mpg123 -o pulse', ['mpg123', '-q', '-o', 'pulse', SONG]))
        ratios = {name: [] for name, _ in peers}
        for _ in range(args.rounds):
            ours_parts = tidewell_cpu(args.program, env, servers, args.seconds)
            print('CPU over %.0f s with tidewell: %.3f s (player %.3f, server %s)' %
                  (args.seconds, sum(ours_parts), ours_parts[0],
                   ' '.join('%.3f' % p for p in ours_parts[1:])))
            for name, command in peers:
                parts = client_cpu(command, env, servers, args.seconds)
                print('CPU over %.0f s with %s: %.3f s (player %.3f, server %s)' %
                      (args.seconds, name, sum(parts), parts[0],
                       ' '.join('%.3f' % p for p in parts[1:])))
                ratios[name].append(sum(ours_parts) / sum(parts) if sum(parts) else float('inf'))
        for name, target in ((floor[0], 1.2), ('mpg123 -o pulse', 1.0)):
            print('ratio tidewell/%s (target <= %.1f): median %.2f of %s' %
                  (name, target, statistics.median(ratios[name]),
                   ', '.join('%.2f' % r for r in ratios[name])))

        player = start_player(args.program, env)
        player.stdin.write(b' ')
        time.sleep(1.5)
        frames = quantum(env) if args.server == 'pipewire' else None
        if args.server == 'pipewire':
            print('graph quantum while playing (pw-top): %s frames' % frames)
        log = quit_player(player)
        line = re.search(r'Audio output: [^\n]*', log)
        print(line.group(0) if line else 'no device line in the log')

        fragment_ms = -(-(frames or 512) * 1000 // RATE)
        heard, played = press_to_sound(args.program, env, 12, fragment_ms)
        if played:
            print('press to first sound at the sink, on the recording\'s clock (target <= 20 ms, '
                  'worst <= 30): '
                  'median %.1f ms, worst %.1f ms over %d presses' %
                  (statistics.median(played), max(played), len(played)))
            print('  heard by the recorder (%d ms fragments), an upper bound: median %.1f ms, '
                  'worst %.1f ms' % (fragment_ms, statistics.median(heard), max(heard)))

        busy_seconds = args.busy_seconds or args.seconds
        loops = busy_cores()
        try:
            recorder = Recorder(env, latency_ms=50)
            player = start_player(args.program, env)
            player.stdin.write(b' ')
            time.sleep(busy_seconds)
            quit_player(player)
            recording = recorder.stop()
        finally:
            for loop in loops:
                loop.kill()
        print('dropouts in %.0f s with all %d cores busy (target 0): %s' %
              (busy_seconds, len(loops), dropouts(recording, song)))
    finally:
        server(args.server, directory, 'destroy')


if __name__ == '__main__':
    sys.exit(main())
