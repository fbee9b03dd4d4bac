#!/usr/bin/env python3
# The PipeWire backend on a private PipeWire server, side by side with pw-play and mpg123 -o pulse
# in the same run: the whole machine's CPU while playing (the player plus pipewire, pipewire-pulse
# and wireplumber, from /proc), press to sound at the sink, wake-ups and the sink's state while
# paused, and dropouts in the whole song with every core busy. Runs on its own thread.
#
#   bench/bench_pipewire_output.py [--program build/h-pipewire/release/bench_pipewire_output]
#       [--latency STEADY,START,MS ...] [--seconds 20] [--rounds 3] [--presses 12]
#       [--busy-seconds 180] [--only cpu,press,paused,load]
#   taskset -c 8-14 bench/bench_pipewire_output.py ...   (everything on those cores)
#
# The program (bench/bench_pipewire_output.cpp) plays the song decoded to PCM through the backend
# with the latencies given (steady frames, frames after a start, how long after a start); without
# --latency it uses the backend's own. Build it with the release flags first:
#   cmake -S . -B build/h-pipewire/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
#       -DTIDEWELL_BUILD_TESTS=OFF -DTIDEWELL_BUILD_BENCH=OFF
#   ninja -C build/h-pipewire/release bench_pipewire_output
import argparse
import array
import json
import os
import random
import re
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER = os.path.join(ROOT, 'tests', 'pipewire', 'server.sh')
SONG = os.path.join(ROOT, 'Resources', 'midnight-ride.mp3')
RATE = 44100


def server(directory, command):
    subprocess.run([SERVER, directory, command], check=True)


def server_environment(directory):
    text = subprocess.run([SERVER, directory, 'env'], check=True, capture_output=True,
                          text=True).stdout
    env = dict(os.environ)
    for name, value in re.findall(r"(\w+)='([^']*)'", text):
        env[name] = value
    for name in ('PULSE_SERVER', 'PIPEWIRE_REMOTE', 'DISPLAY', 'WAYLAND_DISPLAY'):
        env.pop(name, None)
    return env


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
    count, i = 0, start
    while i < len(recording) and i + offset < len(song):
        if recording[i] == song[i + offset]:
            i += 1
            continue
        # Out of step: find where the song goes on after the gap.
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
    return count


def busy_cores():
    """One busy loop per core this process may run on (run it under taskset to keep to a set)."""
    loops = []
    for _ in range(len(os.sched_getaffinity(0))):
        loops.append(subprocess.Popen(['sh', '-c', 'while :; do :; done']))
    return loops


class Player:
    """bench_pipewire_output, paused until pressed."""

    def __init__(self, program, song_raw, env, latency=None):
        command = [program, song_raw] + (list(latency) if latency else [])
        self.process = subprocess.Popen([str(c) for c in command], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                                        bufsize=0)
        self.ready = self.process.stdout.readline().decode().strip()
        if not self.ready.startswith('ready'):
            raise SystemExit('the player did not open: ' +
                             self.process.stderr.read().decode(errors='replace'))
        self.pid = self.process.pid

    def press(self):
        self.process.stdin.write(b' ')

    def quit(self):
        self.process.stdin.write(b'q')
        self.process.stdin.close()
        self.process.wait(30)
        return self.process.stderr.read().decode(errors='replace')


def server_pids(directory):
    pids = []
    for name in ('pipewire', 'pipewire-pulse', 'wireplumber'):
        with open(os.path.join(directory, name + '.pid')) as f:
            pids.append(int(f.read()))
    return pids


def cpu_seconds(pid):
    """The time on the CPU of all the process's threads, in nanoseconds as the scheduler counts
    it (/proc/PID/stat's ticks are too coarse for a player that is mostly asleep)."""
    total = 0
    try:
        for task in os.listdir('/proc/%d/task' % pid):
            try:
                with open('/proc/%d/task/%s/schedstat' % (pid, task)) as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass
    except OSError:
        pass
    return total / 1e9


def machine_cpu(pid, servers, seconds):
    """The CPU seconds of the player and the server's processes over the time given."""
    pids = [pid] + servers
    before = [cpu_seconds(p) for p in pids]
    time.sleep(seconds)
    return [cpu_seconds(p) - b for p, b in zip(pids, before)]


def ours_cpu(args, env, servers, latency):
    player = Player(args.program, args.song_raw, env, latency)
    player.press()
    time.sleep(2)  # past the short latency after the start
    used = machine_cpu(player.pid, servers, args.seconds)
    player.quit()
    return used


def other_cpu(command, env, servers, seconds):
    player = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    time.sleep(2)
    used = machine_cpu(player.pid, servers, seconds)
    player.terminate()
    player.wait()
    return used


def press_to_sound(args, env, latency, recorder_ms, hold, presses):
    """Press to sound, two ways, with the sink's monitor recorded at the latency given (which
    holds the sink's quantum at most that long): when the player rendered the first frames (the
    stream renders inside the server's cycle, so that is when they reach the sink), and when the
    recording shows them, on the recording's own clock: each piece the recorder gets says that
    its last frame had been captured by the time it arrived, so the piece that waited least sets
    the clock (early by up to one quantum: the sink takes a cycle's frames at its start). Each
    play lasts `hold` seconds before its pause."""
    recorder = Recorder(env, latency_ms=recorder_ms) if recorder_ms else None
    time.sleep(0.5)
    player = Player(args.program, args.song_raw, env, latency)
    pressed, rendered, silenced = [], [], []
    for _ in range(presses):
        # Random waits, so that both presses fall anywhere in the server's cycle.
        time.sleep(random.uniform(0.5, 0.7))
        pressed.append(time.monotonic())
        player.press()
        time.sleep(hold + random.uniform(0, 0.1))
        player.press()
        line = player.process.stdout.readline().decode()
        words = line.split()
        rendered.append(float(words[1]))
        silenced.append(float(words[7]))
    player.quit()
    if recorder is None:
        return rendered, silenced, []
    recorder.stop()
    pieces, offset = [], 0
    for arrived, data in recorder.chunks:
        pieces.append((arrived, offset // 4, array.array('I', data[:len(data) // 4 * 4])))
        offset += len(data)
    clock = min(arrived - (frame + len(frames)) / RATE for arrived, frame, frames in pieces)
    recorded = []
    for press in pressed:
        at = (press - clock) * RATE
        first = next((frame + i for arrived, frame, frames in pieces if frame + len(frames) > at
                      for i, value in enumerate(frames) if value and frame + i >= at), None)
        if first is not None:
            recorded.append((first / RATE + clock - press) * 1000)
    return rendered, silenced, recorded


def thread_switches(pid):
    total = 0
    for task in os.listdir('/proc/%d/task' % pid):
        try:
            with open('/proc/%d/task/%s/status' % (pid, task)) as status:
                for line in status:
                    if line.startswith('voluntary_ctxt_switches'):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def node_states(env):
    """The state of each node of the server by its node.name (pw-dump)."""
    dump = json.loads(subprocess.run(['pw-dump'], env=env, capture_output=True, check=True,
                                     text=True).stdout)
    states = {}
    for item in dump:
        info = item.get('info') or {}
        props = info.get('props') or {}
        if item.get('type', '').endswith('Node') and 'node.name' in props:
            states[props['node.name']] = info.get('state')
    return states


def paused(args, env, latency):
    player = Player(args.program, args.song_raw, env, latency)
    player.press()
    time.sleep(1.5)
    player.press()
    time.sleep(1)
    before = thread_switches(player.pid)
    time.sleep(10)
    switches = thread_switches(player.pid) - before
    states = node_states(env)
    time.sleep(5)  # the session manager suspends an idle sink after 5 s
    later = node_states(env)
    player.quit()
    return switches / 10, states, later


def load(args, env, song, latency):
    loops = busy_cores()
    try:
        recorder = Recorder(env, latency_ms=2000)
        time.sleep(0.5)
        player = Player(args.program, args.song_raw, env, latency)
        player.press()
        time.sleep(args.busy_seconds)
        player.quit()
        recording = recorder.stop()
    finally:
        for each in loops:
            each.kill()
    return dropouts(recording, song), len(loops)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--program', default=os.path.join(ROOT, 'build', 'h-pipewire', 'release',
                                                          'bench_pipewire_output'))
    parser.add_argument('--latency', action='append', default=[],
                        help='STEADY,START,MS (repeat for a table; default the backend\'s own)')
    parser.add_argument('--seconds', type=float, default=20)
    parser.add_argument('--rounds', type=int, default=3)
    parser.add_argument('--presses', type=int, default=12)
    parser.add_argument('--busy-seconds', type=float, default=180)
    parser.add_argument('--only', default='cpu,press,paused,load')
    args = parser.parse_args()
    parts = args.only.split(',')
    latencies = [tuple(int(v) for v in each.split(',')) for each in args.latency] or [None]

    directory = tempfile.mkdtemp(prefix='tidewell-bench-pipewire-output-')
    try:
        server(directory, 'start')
        env = server_environment(directory)
        servers = server_pids(directory)
        decoded = subprocess.run(['mpg123', '-q', '-s', SONG], check=True,
                                 capture_output=True).stdout
        song = array.array('I', decoded)
        args.song_raw = os.path.join(directory, 'song.raw')
        with open(args.song_raw, 'wb') as f:
            f.write(decoded)
        song_wav = os.path.join(directory, 'song.wav')
        with wave.open(song_wav, 'wb') as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(decoded)

        for latency in latencies:
            name = 'latency %s' % (','.join(map(str, latency)) if latency else 'default')
            print('== %s' % name)
            if 'cpu' in parts:
                rows = {'ours': [], 'pw-play': [], 'mpg123 -o pulse': []}
                # Rounds taken in turn, so that a change in the machine's load falls on all three.
                for _ in range(args.rounds):
                    rows['ours'].append(sum(ours_cpu(args, env, servers, latency)))
                    rows['pw-play'].append(sum(other_cpu(['pw-play', song_wav], env, servers,
                                                         args.seconds)))
                    rows['mpg123 -o pulse'].append(sum(other_cpu(
                        ['mpg123', '-q', '-o', 'pulse', SONG], env, servers, args.seconds)))
                for row, values in rows.items():
                    print('  CPU over %.0f s, %s: %s s' % (args.seconds, row,
                                                          ' '.join('%.3f' % v for v in values)))
                ours = statistics.median(rows['ours'])
                print('  ratio ours/pw-play (target <= 1.2): %.2f; ours/mpg123 (target <= 1.0): '
                      '%.2f' % (ours / statistics.median(rows['pw-play']),
                                ours / statistics.median(rows['mpg123 -o pulse'])))
            if 'press' in parts:
                # No recorder (the sink idles while paused, as a desktop's does), one at a long
                # latency (its quantum holds the sink running while paused, and the first frames
                # wait for its cycle; its pieces come too unevenly to set a clock), and one at a
                # short latency (whose recording gives a clock, but which holds the sink at a
                # short quantum itself). Plays of half a second (within the short latency after
                # a start), then plays of 2.5 s, whose pause comes at the steady latency.
                runs = [(None, 0.5, args.presses), (2000, 0.5, args.presses),
                        (12, 0.5, args.presses), (None, 2.5, args.presses // 2),
                        (2000, 2.5, args.presses // 2)]
                for recorder_ms, hold, presses in runs:
                    rendered, silenced, recorded = press_to_sound(args, env, latency,
                                                                  recorder_ms, hold, presses)
                    if recorder_ms != 12:
                        recorded = []
                    for how, values in (('play, rendered', rendered),
                                        ('pause, rendered', silenced),
                                        ('play, recorded', recorded)):
                        print('  press to sound (%s; plays of %.1f s, recorder %s; target median '
                              '<= 20, worst <= 30): median %.1f ms, worst %.1f ms over %d presses'
                              % (how, hold, '%d ms' % recorder_ms if recorder_ms else 'none',
                                 statistics.median(values), max(values), len(values))
                              if values else '', end='\n' if values else '')
            if 'paused' in parts:
                rate, states, later = paused(args, env, latency)
                print('  paused: %.1f voluntary switches a second over 10 s (target <= 5); '
                      'tw_null %s, our node %s; 5 s later tw_null %s' %
                      (rate, states.get('tw_null'), states.get('Tidewell'), later.get('tw_null')))
            if 'load' in parts:
                count, cores = load(args, env, song, latency)
                print('  dropouts in %.0f s with all %d cores busy (target 0): %s' %
                      (args.busy_seconds, cores, count))
    finally:
        server(directory, 'destroy')


if __name__ == '__main__':
    sys.exit(main())
