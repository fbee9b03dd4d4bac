#!/usr/bin/env python3
# The PulseAudio backend on a private pulseaudio daemon (tests/pulse/server.sh), side by side with
# paplay of the same PCM in the same run (as it is, on the server's default buffer of two seconds,
# and at the backend's latency): the CPU of the player and the daemon while playing, press to
# sound at the sink, wake-ups and the sink's state while paused, and dropouts in the whole song
# with every core busy. Runs on its own thread.
#
#   bench/bench_pulse.py [--program build/h-pulse/release/bench_pulse_output]
#       [--buffer TARGET_MS,REQUEST_MS,PREBUF_MS ...] [--seconds 10] [--rounds 3]
#       [--presses 12] [--busy-seconds 180] [--only cpu,press,paused,load]
#
# The program (bench/bench_pulse_output.cpp) plays the song decoded to PCM through the backend
# with the buffer given; without --buffer it uses the backend's own. Build it first:
#   cmake -S . -B build/h-pulse/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#       -DTIDEWELL_BUILD_TESTS=OFF -DTIDEWELL_BUILD_BENCH=OFF
#   ninja -C build/h-pulse/release bench_pulse_output
#
# The press and CPU rounds run on null sinks that rewind, as a sound card's sink does when a
# stream starts; the dropout round on sinks that do not, so that the monitor records exactly what
# was played. Recordings are made at two seconds' latency, so that only the player holds the sink
# at a short one.
import argparse
import array
import os
import random
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(ROOT, 'tests', 'pulse', 'server.sh')
SONG = os.path.join(ROOT, 'Resources', 'midnight-ride.mp3')
RATE = 44100
DEFAULT_TARGET_MS = 100  # TwPulseDefaultBuffer's


class Server:
    def __init__(self, rewinds):
        self.directory = tempfile.mkdtemp(prefix='tidewell-bench-pulse-')
        env = dict(os.environ, TW_PULSE_REWINDS='1' if rewinds else '0')
        subprocess.run([SERVER, self.directory, 'start'], check=True, env=env)
        self.env = dict(os.environ)
        text = subprocess.run([SERVER, self.directory, 'env'], capture_output=True, text=True,
                              check=True).stdout
        for line in text.splitlines():
            words = line.split()
            if words[0] == 'export':
                for word in words[1:]:
                    name, value = word.split('=', 1)
                    self.env[name] = value.strip("'")
            elif words[0] == 'unset':
                for name in words[1:]:
                    self.env.pop(name, None)
        with open(os.path.join(self.directory, 'pulseaudio.pid')) as pid:
            self.pid = int(pid.read())

    def pactl(self, *args):
        return subprocess.run(['pactl'] + list(args), capture_output=True, text=True,
                              env=self.env).stdout

    def destroy(self):
        subprocess.run([SERVER, self.directory, 'destroy'])


def cpu_seconds(pid):
    """The CPU time of all the process's threads so far, to the nanosecond (schedstat)."""
    total = 0
    for task in os.listdir('/proc/%d/task' % pid):
        try:
            with open('/proc/%d/task/%s/schedstat' % (pid, task)) as stat:
                total += int(stat.read().split()[0])
        except FileNotFoundError:
            pass
    return total / 1e9


def switches(pid):
    """The context switches of all the process's threads so far."""
    total = 0
    for task in os.listdir('/proc/%d/task' % pid):
        try:
            with open('/proc/%d/task/%s/status' % (pid, task)) as status:
                for line in status:
                    if line.startswith(('voluntary_ctxt_switches', 'nonvoluntary_ctxt_switches')):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


class Recorder:
    """The default sink's monitor at two seconds' latency, each piece with its arrival time."""

    def __init__(self, server):
        self.chunks = []
        command = ['parec', '--latency-msec=2000', '-d', 'tw_null.monitor', '--format=s16le',
                   '--rate=%d' % RATE, '--channels=2', '--raw']
        if subprocess.run(['chrt', '-f', '10', 'true'], capture_output=True).returncode == 0:
            command = ['chrt', '-f', '10'] + command
        self.process = subprocess.Popen(command, stdout=subprocess.PIPE, env=server.env,
                                        bufsize=0)
        threading.Thread(target=self._read, daemon=True).start()
        for _ in range(500):  # until the server lists it
            if server.pactl('list', 'short', 'source-outputs').strip():
                break
            time.sleep(0.02)

    def _read(self):
        while True:
            data = self.process.stdout.read(1 << 16)
            if not data:
                return
            self.chunks.append((time.monotonic(), data))

    def stop(self):
        time.sleep(2.5)  # the last piece
        self.process.terminate()
        self.process.wait()
        time.sleep(0.1)
        pieces, offset = [], 0
        for arrived, data in self.chunks:
            pieces.append((arrived, offset // 4, len(data) // 4))
            offset += len(data)
        data = b''.join(data for _, data in self.chunks)
        return array.array('I', data[:len(data) // 4 * 4]), pieces


class Player:
    """bench_pulse_output: a silent stream until pressed, then the song."""

    def __init__(self, program, song_raw, server, buffer=None):
        command = [program, song_raw]
        if buffer:
            command += [str(ms * RATE // 1000) for ms in buffer]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=server.env, bufsize=0)
        self.ready = self.process.stdout.readline().decode().strip()
        if not self.ready.startswith('ready'):
            raise SystemExit('the player did not open: ' +
                             self.process.stderr.read().decode(errors='replace'))
        self.pid = self.process.pid

    def press(self):
        pressed = time.monotonic()
        self.process.stdin.write(b' ')
        return pressed

    def quit(self):
        self.process.stdin.write(b'q')
        self.process.stdin.close()
        self.process.wait(30)
        return self.process.stderr.read().decode(errors='replace')


def decode_song(directory):
    path = os.path.join(directory, 'song.raw')
    with open(path, 'wb') as out:
        subprocess.run(['mpg123', '-q', '-s', '-r', str(RATE), '--stereo', SONG], stdout=out,
                       check=True)
    return path


def used_while(pids, seconds):
    before = [cpu_seconds(p) for p in pids]
    time.sleep(seconds)
    return sum(cpu_seconds(p) - b for p, b in zip(pids, before))


def cpu_round(program, song_raw, server, buffer, seconds):
    player = Player(program, song_raw, server, buffer)
    time.sleep(0.5)
    player.press()
    time.sleep(1)
    used = used_while([player.pid, server.pid], seconds)
    player.quit()
    return used / seconds


def paplay_round(song_raw, server, seconds, latency_ms=None):
    """paplay as it is (the server's default buffer of two seconds), or at the latency given."""
    latency = ['--latency-msec=%d' % latency_ms] if latency_ms else []
    paplay = subprocess.Popen(['paplay'] + latency + ['--raw', '--format=s16le',
                                                      '--rate=%d' % RATE, '--channels=2',
                                                      song_raw], env=server.env)
    time.sleep(1.5)
    used = used_while([paplay.pid, server.pid], seconds)
    paplay.terminate()
    paplay.wait()
    return used / seconds


def first_sound(recording, pieces, after_frame):
    """The first frame of sound at or after the recording frame given, with its piece."""
    for arrived, first, count in pieces:
        if first + count <= after_frame:
            continue
        for i in range(max(first, after_frame), first + count):
            if recording[i]:
                return i, arrived
    return None, None


def first_silence(recording, pieces, after_frame, run=441):
    """The first frame of a run of silence at or after the frame given, with the piece that holds
    that frame (not the one where the run reaches its length)."""
    zeros, start = 0, (None, None)
    for arrived, first, count in pieces:
        if first + count <= after_frame:
            continue
        for i in range(max(first, after_frame), first + count):
            if recording[i]:
                zeros = 0
                continue
            if zeros == 0:
                start = (i, arrived)
            zeros += 1
            if zeros == run:
                return start
    return None, None


def frame_at(pieces, moment):
    """The recording frame that arrived at the moment (the first piece after it starts there)."""
    return next((first for arrived, first, _ in pieces if arrived >= moment), None)


def press_round(program, song_raw, server, buffer, presses):
    """Press to sound at the sink: the first press of a silent stream (a stop and a start while
    it plays silence), then two resumes after pauses of 0.7 s (the stream corked), for a new
    player each three presses. Each is timed from the press to the
    arrival of the recorder's piece that holds its first frame, both on this process's monotonic
    clock: the sink had mixed the frame by then (a sink that rewinds mixes it to play at once,
    rather than after what it had rendered ahead). A pause is timed to the first piece of
    silence after the last sound."""
    recorder = Recorder(server)
    time.sleep(0.5)
    plays, pauses, firsts = [], [], set()
    for _ in range(max(1, presses // 3)):
        player = Player(program, song_raw, server, buffer)
        # A null sink cannot rewind more than its present block: what it rendered ahead at the
        # recorder's latency before the player came (up to two seconds) plays out first. A sound
        # card's sink rewinds it; here the first press waits until it has played.
        time.sleep(2.5)
        firsts.add(len(plays))
        for _ in range(3):
            plays.append(player.press())
            time.sleep(0.5 + random.uniform(0, 0.05))  # the pause at any phase of the sink's reads
            pauses.append(player.press())
            time.sleep(0.7)
        player.quit()
    recording, pieces = recorder.stop()
    results = {'first': [], 'resume': [], 'silence': []}
    for k, (play, pause) in enumerate(zip(plays, pauses)):
        start = frame_at(pieces, play - 0.05) or 0
        frame, arrived = first_sound(recording, pieces, start)
        if frame is None:
            continue
        results['first' if k in firsts else 'resume'].append((arrived - play) * 1000)
        frame, arrived = first_silence(recording, pieces, frame)
        if frame is not None:
            results['silence'].append((arrived - pause) * 1000)
    return results


def paused_round(program, song_raw, server, buffer, seconds):
    """Wake-ups (context switches) of the player and the daemon while paused: from 1 s to 5 s
    after the pause, while the sink still runs idle, and for the seconds given from 6 s on,
    once module-suspend-on-idle has suspended it; and what pactl says then."""
    player = Player(program, song_raw, server, buffer)
    time.sleep(0.5)
    player.press()
    time.sleep(1)
    player.press()
    pids = (player.pid, server.pid)
    time.sleep(1)
    idle = [switches(p) for p in pids]
    time.sleep(4)
    idle = [(switches(p) - b) / 4 for p, b in zip(pids, idle)]
    time.sleep(1)
    suspended = [switches(p) for p in pids]
    time.sleep(seconds)
    suspended = [(switches(p) - b) / seconds for p, b in zip(pids, suspended)]
    corked = 'Corked: yes' in server.pactl('list', 'sink-inputs')
    sink = next((line.split()[-1] for line in server.pactl('list', 'short', 'sinks').splitlines()
                 if 'tw_null' in line), '?')
    player.quit()
    return idle, suspended, corked, sink


def dropouts(recording, song):
    """Places the recording in the song; every stretch of sound that does not continue the song
    where the last left off exactly (silence put in, frames lost) is one dropout. None when the
    song is not found."""
    start = next((i for i, f in enumerate(recording) if f), len(recording))
    song_bytes = song.tobytes()
    found = song_bytes.find(recording[start:start + 64].tobytes())
    if start == len(recording) or found < 0 or found % 4:
        return None, 0
    offset = found // 4 - start
    count, i = 0, start
    while i < len(recording) and i + offset < len(song):
        if recording[i] == song[i + offset]:
            i += 1
            continue
        j = i
        while j < len(recording) and recording[j] == 0:
            j += 1
        if j + 64 > len(recording):
            break
        found = song_bytes.find(recording[j:j + 64].tobytes(), max(0, (i + offset - 4096) * 4))
        if found < 0 or found % 4:
            count += 1
            break
        count += 1
        offset = found // 4 - j
        i = j
    return count, i + offset


def load_round(program, song_raw, server, buffer, seconds):
    song = array.array('I')
    with open(song_raw, 'rb') as f:
        song.frombytes(f.read())
    recorder = Recorder(server)
    time.sleep(0.5)
    loops = [subprocess.Popen(['sh', '-c', 'while :; do :; done'])
             for _ in range(len(os.sched_getaffinity(0)))]
    try:
        player = Player(program, song_raw, server, buffer)
        time.sleep(0.5)
        player.press()
        time.sleep(seconds)
        player.quit()
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
    recording, _ = recorder.stop()
    return dropouts(recording, song)


def summary(values):
    return 'median %.1f, worst %.1f' % (statistics.median(values), max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--program', default=os.path.join(ROOT, 'build', 'h-pulse', 'release',
                                                          'bench_pulse_output'))
    parser.add_argument('--buffer', action='append', default=[],
                        help='TARGET_MS,REQUEST_MS,PREBUF_MS (repeat to compare)')
    parser.add_argument('--seconds', type=float, default=10)
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--presses', type=int, default=12)
    parser.add_argument('--busy-seconds', type=float, default=180)
    parser.add_argument('--only', default='cpu,press,paused,load')
    args = parser.parse_args()
    only = set(args.only.split(','))
    buffers = [tuple(int(v) for v in b.split(',')) for b in args.buffer] or [None]
    scratch = tempfile.mkdtemp(prefix='tidewell-bench-pulse-song-')
    song_raw = decode_song(scratch)
    name = lambda b: 'backend default' if b is None else 'target %d ms, request %d ms, ' \
        'prebuf %d ms' % b

    server = Server(rewinds=True)
    try:
        if 'cpu' in only:
            # Alternating rounds, so that a change in the machine's load falls on both.
            ours = {b: [] for b in buffers}
            alike = {b: [] for b in buffers}
            theirs = []
            for _ in range(args.rounds):
                for b in buffers:
                    ours[b].append(cpu_round(args.program, song_raw, server, b, args.seconds))
                    alike[b].append(paplay_round(song_raw, server, args.seconds,
                                                 b[0] if b else DEFAULT_TARGET_MS))
                theirs.append(paplay_round(song_raw, server, args.seconds))
            reference = statistics.median(theirs)
            print('CPU of player + pulseaudio while playing, %% of one core (median of %d '
                  'rounds of %g s): paplay %.2f%%' % (args.rounds, args.seconds, reference * 100))
            for b in buffers:
                value = statistics.median(ours[b])
                same = statistics.median(alike[b])
                print('  %-45s %.2f%%  ratio to paplay %.2f (target <= 1.2); paplay at the same '
                      'latency %.2f%%' % (name(b), value * 100, value / reference, same * 100))
        if 'press' in only:
            for b in buffers:
                r = press_round(args.program, song_raw, server, b, args.presses)
                print('press to sound at the sink, %s (ms; target median < 20, worst < 30):' %
                      name(b))
                for kind, what in (('first', 'first press of the silent stream'),
                                   ('resume', 'resume after a pause')):
                    if r[kind]:
                        print('  %-33s %s (%d presses)' % (what, summary(r[kind]),
                                                           len(r[kind])))
                if r['silence']:
                    print('  %-33s %s' % ('pause to silence', summary(r['silence'])))
        if 'paused' in only:
            for b in buffers:
                idle, suspended, corked, sink = paused_round(args.program, song_raw, server, b,
                                                             args.seconds)
                print('paused, %s: wake-ups per second, player / pulseaudio: %.1f / %.1f in '
                      '1-5 s, %.1f / %.1f from 6 s on; corked: %s; sink then %s' %
                      (name(b), idle[0], idle[1], suspended[0], suspended[1],
                       'yes' if corked else 'no', sink))
    finally:
        server.destroy()
    if 'load' in only:
        server = Server(rewinds=False)
        try:
            for b in buffers:
                count, reached = load_round(args.program, song_raw, server, b, args.busy_seconds)
                print('every core busy, %s: %s dropouts in %.1f s of the song' %
                      (name(b), '?' if count is None else count, reached / RATE))
        finally:
            server.destroy()
    os.remove(song_raw)
    os.rmdir(scratch)


if __name__ == '__main__':
    sys.exit(main())
