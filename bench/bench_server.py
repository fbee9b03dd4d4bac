#!/usr/bin/env python3
# Tidewell through a real sound server (PipeWire, or Debian's PulseAudio daemon), side by side in
# the same run with the server's own floor client (pw-play at its default latency, or paplay),
# mpg123 and mpv: the whole system's CPU while playing (every thread of the player and of the
# server's processes, over the same window after each player's press, with perf stat's count of
# the same window beside it), the graph's quantum (PipeWire), press to sound and to silence (an
# upper bound on one monotonic clock, docs/benchmark-clocks.md), and dropouts with every core busy.
#
#   bench/bench_server.py [build/release/bin/tidewell] [--server pipewire|pulse] [--delay 5]
#                         [--seconds 10] [--rounds 3] [--presses 12] [--busy-seconds 182]
#                         [--output pipewire|pulse|sdl]
#   taskset -c 8-14 bench/bench_server.py ...   (server, players and busy loops on those cores)
#
# It starts a private server (tests/pipewire/server.sh or tests/pulse/server.sh), so it needs no
# desktop; build the program as it ships first (cmake --preset release && cmake --build --preset
# release). It needs pw-play (or paplay), parec, mpg123, mpv and perf.
import argparse
import array
import bisect
import json
import os
import random
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import threadtime
from soundservers import ROOT, SCRIPTS, server, server_environment, server_processes

SONG = os.path.join(ROOT, 'Resources', 'midnight-ride.mp3')
SCREEN = b'q quits'
RATE = 44100
PROGRAM = os.path.join(ROOT, 'build', 'release', 'bin', 'tidewell')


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


class Mpv:
    """mpv with no video, idle and paused, driven over its JSON IPC socket: a press is one
    set_property of pause, sent the moment the press is timed."""

    def __init__(self, env, directory):
        self.path = os.path.join(directory, 'mpv-%d.socket' % time.monotonic_ns())
        self.process = subprocess.Popen(
            ['mpv', '--no-config', '--no-video', '--idle', '--pause', '--no-terminal',
             '--input-ipc-server=' + self.path, SONG], env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.pid = self.process.pid
        deadline = time.monotonic() + 20
        while True:
            try:
                self.socket = socket.socket(socket.AF_UNIX)
                self.socket.connect(self.path)
                break
            except OSError:
                self.socket.close()
                if time.monotonic() > deadline:
                    raise SystemExit('mpv did not open its IPC socket')
                time.sleep(0.05)
        self.replies = self.socket.makefile('r')
        # Loaded once the song's duration is known.
        while self.ask(['get_property', 'duration']).get('error') != 'success':
            if time.monotonic() > deadline:
                raise SystemExit('mpv did not load the song')
            time.sleep(0.05)

    def ask(self, command):
        self.socket.sendall((json.dumps({'command': command, 'request_id': 1}) + '\n').encode())
        while True:
            reply = json.loads(self.replies.readline() or '{}')
            if 'event' not in reply:
                return reply

    def press(self, paused):
        """Sends the pause (or unpause) and returns when it was sent."""
        at = time.monotonic()
        self.socket.sendall(json.dumps({'command': ['set_property', 'pause', paused]})
                            .encode() + b'\n')
        return at

    def quit(self):
        try:
            self.socket.sendall(b'{"command":["quit"]}\n')
        except OSError:
            pass
        self.socket.close()
        self.process.wait(30)


def window_cpu(label, pid, pressed, servers, delay, seconds):
    """Every thread's time on the CPU, the player's and the server's processes', over the same
    window for every player: from delay to delay + seconds after its press."""
    groups = [(label, pid)] + servers
    ours, independent, _ = threadtime.measure_window(groups, pressed + delay, seconds)
    return ours, independent


def play_cpu(name, program, env, servers, directory, delay, seconds):
    """One player started, pressed, measured over the window, and stopped. The press is the key
    for tidewell, the IPC call for mpv, and the launch for the clients that play at once."""
    process = None
    if name == 'tidewell':
        player = start_player(program, env)
        process = player
    elif name == 'mpv':
        player = Mpv(env, directory)
        process = player.process
    try:
        if name == 'tidewell':
            time.sleep(0.5)
            pressed = time.monotonic()
            player.stdin.write(b' ')
            used = window_cpu(name, player.pid, pressed, servers, delay, seconds)
            quit_player(player)
        elif name == 'mpv':
            time.sleep(0.5)
            pressed = player.press(False)
            used = window_cpu(name, player.pid, pressed, servers, delay, seconds)
            player.quit()
        else:
            pressed = time.monotonic()
            process = subprocess.Popen(program, env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            used = window_cpu(name, process.pid, pressed, servers, delay, seconds)
            process.terminate()
            process.wait()
    finally:
        # An interrupted run leaves no player behind to outlive its server.
        if process is not None and process.poll() is None:
            process.kill()
            process.wait()
    return used


def difference(a, b):
    """How far apart two counts are, in per cent of the larger."""
    return abs(a - b) / max(a, b) * 100 if max(a, b) else 0.0


def load():
    with open('/proc/loadavg') as f:
        return ' '.join(f.read().split()[:3])


def quantum(env):
    """The driver's quantum as pw-top shows it (it wants a terminal: script gives it one)."""
    run = subprocess.run(['script', '-qc', 'timeout 2 pw-top', '/dev/null'], env=dict(env, TERM='xterm'),
                         capture_output=True)
    text = re.sub(rb'\x1b\[[0-9;?]*[a-zA-Z]|\x1b\(B', b'', run.stdout).decode(errors='replace')
    found = re.findall(r'R\s+\d+\s+(\d+)\s+44100\s+[\d.]+us\s+[\d.]+us[^\n]*?tw_null', text)
    return int(found[-1]) if found else None


def press_to_sound(player, env, presses, fragment_ms):
    """Press to sound and press to silence at the sink's monitor, in milliseconds, each an upper
    bound on the monotonic clock that the presses are timed on (docs/benchmark-clocks.md).

    player is 'tidewell' or 'mpv'. The recorder's pieces are stamped as they arrive: a frame was
    taken by the sink before the piece that holds it arrived, and the piece arrived after the
    press (only those are searched), so the figure is never less than the truth nor than zero.
    It is late by the recorder's delay, about one of its fragments at most: the fragments are one
    graph quantum long, so that the recorder does not shorten the quantum the players get. The
    first frame of sound is the first non-zero one after the press; the first of silence is where
    the run of zeros that lasts to the next press begins."""
    recorder = Recorder(env, latency_ms=fragment_ms)
    directory = tempfile.mkdtemp(prefix='tidewell-bench-mpv-')
    if player == 'tidewell':
        process = start_player(PROGRAM, env)

        def press(_):
            at = time.monotonic()
            process.stdin.write(b' ')
            return at
    else:
        process = Mpv(env, directory)
        press = process.press
    plays, pauses = [], []
    for _ in range(presses):
        time.sleep(0.7)
        plays.append(press(False))
        time.sleep(0.5 + random.uniform(0, 0.05))  # the pause at any phase of the sink's reads
        pauses.append(press(True))
    time.sleep(0.7)
    if player == 'tidewell':
        quit_player(process)
    else:
        process.quit()
    recorder.stop()
    shutil.rmtree(directory, ignore_errors=True)
    arrivals, ends, offset = [], [], 0  # each piece's arrival and the index after its last frame
    for arrived, data in recorder.chunks:
        offset += len(data)
        arrivals.append(arrived)
        ends.append(offset // 4)
    frames = array.array('I', b''.join(data for _, data in recorder.chunks)[:offset // 4 * 4])

    def played_by(frame):
        return arrivals[bisect.bisect_right(ends, frame)]  # the first piece that holds the frame

    def first_frame_after(moment):
        """The index of the first frame of the first piece that arrived after the moment."""
        k = bisect.bisect_right(arrivals, moment)
        return ends[k - 1] if k else 0

    sound, silence = [], []
    for i, (play, pause) in enumerate(zip(plays, pauses)):
        begin = first_frame_after(play)
        limit = first_frame_after(plays[i + 1]) if i + 1 < len(plays) else len(frames)
        onset = next((f for f in range(begin, limit) if frames[f]), None)
        if onset is None:
            continue
        sound.append((played_by(onset) - play) * 1000)
        last = max((f for f in range(onset, limit) if frames[f]), default=None)
        if last is not None and last + 1 < limit:
            silence.append((played_by(last + 1) - pause) * 1000)
    return sound, silence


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
    parser.add_argument('--seconds', type=float, default=10, help='the CPU window')
    parser.add_argument('--delay', type=float, default=5,
                        help='the CPU window begins this long after the press')
    parser.add_argument('--presses', type=int, default=12)
    parser.add_argument('--busy-seconds', type=float, help='the busy run (default: --seconds; '
                        '182 plays the whole song)')
    parser.add_argument('--rounds', type=int, default=3, help='CPU rounds of each player')
    parser.add_argument('--server', choices=sorted(SCRIPTS), default='pipewire')
    parser.add_argument('--output', default='',
                        help="the program's output backend (default: the program's order)")
    args = parser.parse_args()
    global PROGRAM
    PROGRAM = args.program
    directory = tempfile.mkdtemp(prefix='tidewell-bench-server-')
    try:
        server(args.server, directory, 'start')
        env = server_environment(args.server, directory)
        if args.output:
            env['TIDEWELL_OUTPUT'] = args.output
        servers = server_processes(args.server, env)
        print('server: %s (%s)' % (args.server, ', '.join('%s %d' % p for p in servers)))
        pcm = subprocess.run(['mpg123', '-q', '-s', SONG], check=True, capture_output=True).stdout
        song = array.array('I', pcm)
        wav = os.path.join(directory, 'song.wav')
        subprocess.run(['mpg123', '-q', '-w', wav, SONG], check=True)
        floor = (['pw-play', wav] if args.server == 'pipewire' else ['paplay', wav])

        # Rounds taken in turn, so that a change in the machine's load falls on every player.
        players = (('tidewell', args.program), (floor[0], floor),
                   ('mpg123 -o pulse', ['mpg123', '-q', '-o', 'pulse', SONG]), ('mpv', None))
        totals = {name: [] for name, _ in players}
        agreement = []
        window = 'from %.0f s to %.0f s after the press' % (args.delay, args.delay + args.seconds)
        for _ in range(args.rounds):
            for name, command in players:
                ours, independent = play_cpu(name, command, env, servers, directory,
                                             args.delay, args.seconds)
                total, mine = sum(p[1] for p in ours), ours[0][1]
                bare_total = sum(b for b, _ in independent.values())
                other_total = sum(w for _, w in independent.values())
                bare_mine, other_mine = independent[name]
                totals[name].append(total)
                print('CPU %s with %s: %.3f s (%s; every thread, %s) load %s' %
                      (window, name, total, ', '.join('%s %.3f' % (label, t)
                                                      for label, t, _ in ours),
                       '/'.join(sorted({how for _, _, how in ours})), load()))
                print('  independent: perf record of the switches, the same window: %.3f s '
                      '(player %.3f) with wake-ups onto idle CPUs from the wake-up, %.3f s '
                      '(player %.3f) bare spans; apart by %.1f %% (player %.1f %%)' %
                      (other_total, other_mine, bare_total, bare_mine,
                       difference(total, other_total), difference(mine, other_mine)))
                agreement.append((difference(total, other_total), difference(mine, other_mine)))
        print('independent: worst difference from the switches %.1f %% for the whole system, '
              '%.1f %% for the player' % (max(a for a, _ in agreement),
                                         max(b for _, b in agreement)))
        for name, target in ((floor[0], 1.2), ('mpg123 -o pulse', 1.0), ('mpv', 1.0)):
            ratios = [a / b if b else float('inf') for a, b in zip(totals['tidewell'],
                                                                     totals[name])]
            print('ratio tidewell/%s, the whole system (target <= %.1f): median %.2f of %s' %
                  (name, target, statistics.median(ratios), ', '.join('%.2f' % r for r in ratios)))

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
        for name in ('tidewell', 'mpv'):
            sound, silence = press_to_sound(name, env, args.presses, fragment_ms)
            if sound:
                print('%s: press to first sound at the sink, an upper bound (target <= 20 ms, '
                      'worst <= 30): median %.1f ms, worst %.1f ms, least %.1f ms over %d '
                      'presses; recorder fragments %d ms; load %s' %
                      (name, statistics.median(sound), max(sound), min(sound), len(sound),
                       fragment_ms, load()))
            if silence:
                print('%s: press to silence at the sink, an upper bound: median %.1f ms, worst '
                      '%.1f ms, least %.1f ms over %d presses' %
                      (name, statistics.median(silence), max(silence), min(silence),
                       len(silence)))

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
